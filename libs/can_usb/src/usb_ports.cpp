// The text the connection selector shows for a USB serial port (the listing itself is
// platform code: usb_ports_libserialport.cpp, usb_ports_windows.cpp).

#include "can_usb/serial_port.hpp"

namespace can_usb {

std::string usb_port_description(const std::string& port_name, const char* product, const char* manufacturer) {
  std::string out = port_name;
  for (const char* text : {product, manufacturer}) {
    if (text != nullptr && *text != '\0') {
      out += ' ';
      out += text;
    }
  }
  return out;
}

}  // namespace can_usb
