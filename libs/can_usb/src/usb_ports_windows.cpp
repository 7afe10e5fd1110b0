// USB serial port enumeration through SetupAPI: the present devices of the "Ports" class whose
// enumerator is a USB bus driver, with the product text their USB descriptor reports.

#include <windows.h>
// windows.h first
#include <devguid.h>
// initguid.h makes devpkey.h define the property keys, which no import library holds.
#include <initguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include <array>
#include <optional>
#include <string>

#include "can_usb/serial_port.hpp"

namespace can_usb {
namespace {

std::string narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

std::optional<std::string> registry_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  std::array<wchar_t, 512> buffer{};
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, reinterpret_cast<BYTE*>(buffer.data()),
                                         static_cast<DWORD>(sizeof(buffer) - sizeof(wchar_t)), nullptr))
    return std::nullopt;
  return narrow(buffer.data());
}

// The product string of the USB device descriptor (not the driver's generic description).
std::optional<std::string> bus_reported_description(HDEVINFO set, SP_DEVINFO_DATA& device) {
  std::array<wchar_t, 512> buffer{};
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                 reinterpret_cast<BYTE*>(buffer.data()),
                                 static_cast<DWORD>(sizeof(buffer) - sizeof(wchar_t)), nullptr, 0) ||
      type != DEVPROP_TYPE_STRING)
    return std::nullopt;
  return narrow(buffer.data());
}

std::optional<std::string> port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  std::array<wchar_t, 64> buffer{};
  DWORD size = static_cast<DWORD>(sizeof(buffer) - sizeof(wchar_t));
  DWORD type = 0;
  const LONG status =
      RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return narrow(buffer.data());
}

// USB serial adapters are enumerated by the USB bus driver or by a vendor's USB bus driver
// (FTDIBUS); their hardware ids carry the vendor id.
bool is_usb(HDEVINFO set, SP_DEVINFO_DATA& device) {
  const auto enumerator = registry_property(set, device, SPDRP_ENUMERATOR_NAME);
  if (enumerator && (*enumerator == "USB" || *enumerator == "FTDIBUS")) return true;
  const auto ids = registry_property(set, device, SPDRP_HARDWAREID);
  return ids && ids->find("VID_") != std::string::npos;
}

}  // namespace

std::vector<UsbPort> list_usb_ports() {
  // A failure lists nothing and logs nothing: the connection selector lists the ports every
  // second, and a lasting failure would push every other line out of the log view.
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::vector<UsbPort> out;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    if (!is_usb(set, device)) continue;
    const auto name = port_name(set, device);
    if (!name || name->rfind("COM", 0) != 0) continue;
    auto product = bus_reported_description(set, device);
    if (!product) product = registry_property(set, device, SPDRP_DEVICEDESC);
    const auto manufacturer = registry_property(set, device, SPDRP_MFG);
    out.push_back({*name, usb_port_description(*name, product ? product->c_str() : nullptr,
                                               manufacturer ? manufacturer->c_str() : nullptr)});
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

}  // namespace can_usb
