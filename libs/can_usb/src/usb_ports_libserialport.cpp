// USB serial port enumeration through libserialport (listing only: opening goes through the
// serial port layer, which also opens pseudo-terminals).

#include <libserialport.h>

#include "can_usb/serial_port.hpp"

namespace can_usb {

std::vector<UsbPort> list_usb_ports() {
  sp_port** ports = nullptr;
  // A failure lists nothing and logs nothing: the connection selector lists the ports every
  // second, and a lasting failure would push every other line out of the log view.
  if (sp_list_ports(&ports) != SP_OK) return {};
  std::vector<UsbPort> out;
  for (sp_port** p = ports; p != nullptr && *p != nullptr; ++p) {
    if (sp_get_port_transport(*p) != SP_TRANSPORT_USB) continue;
    const char* name = sp_get_port_name(*p);
    if (name == nullptr) continue;
    out.push_back({name, usb_port_description(name, sp_get_port_usb_product(*p), sp_get_port_usb_manufacturer(*p))});
  }
  sp_free_port_list(ports);
  return out;
}

}  // namespace can_usb
