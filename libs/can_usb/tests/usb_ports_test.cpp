// Serial port cases that need no pseudo-terminal, on every platform.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "can_usb/serial_port.hpp"

namespace can_usb {
namespace {

TEST(SerialPortOpen, APortThatDoesNotExistIsNoDevice) {
  auto port = SerialPort::open("peltagui-no-such-port", 115200);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, SerialErrorKind::NoDevice) << fmt::format("{}", port.error());
  EXPECT_FALSE(port.error().description.empty());
}

TEST(UsbPorts, DescriptionJoinsTheTextsThatArePresent) {
  EXPECT_EQ(usb_port_description("COM5", "USB-CAN", "Acme"), "COM5 USB-CAN Acme");
  EXPECT_EQ(usb_port_description("/dev/ttyACM0", nullptr, "Acme"), "/dev/ttyACM0 Acme");
  EXPECT_EQ(usb_port_description("/dev/ttyACM0", "", nullptr), "/dev/ttyACM0");
  // Whatever this machine has: every listed port describes itself by its name first.
  for (const auto& port : list_usb_ports()) EXPECT_EQ(port.description.rfind(port.port_name, 0), 0U);
}

}  // namespace
}  // namespace can_usb
