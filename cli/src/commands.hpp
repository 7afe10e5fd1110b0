#pragma once

// The subcommands of peltagui-cli. Each prints its result on standard output, its failure as the
// error's debug form on standard error, and gives the process exit code.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace canopen_client {
class Bus;
}

namespace peltagui::cli {

enum ExitCode : int {
  exit_ok = 0,
  exit_failed = 1,  // the operation failed
  exit_usage = 2,   // the command line was wrong
};

struct BusOptions {
  std::string adapter;             // "usb:PORT", "kvaser:CHANNEL" or "sim"
  std::string bit_rate = "250000";
};

struct SniffOptions {
  BusOptions bus;
  std::optional<std::string> count;
  std::optional<std::string> seconds;
  std::string format = "table";    // "table" or "candump"
  std::string interface_name = "can0";
  std::optional<std::string> filter;  // "node=5,kind=sdo+heartbeat,id=0x580-0x5FF"
};

struct DecodeOptions {
  std::string path = "-";             // "-": standard input
  std::optional<std::string> filter;  // as for sniff
  bool sdo = false;                   // SDO transfers, one line each, instead of the frames
  bool nodes = false;                 // the nodes seen, one line each, instead of the frames
};

struct SdoOptions {
  BusOptions bus;
  std::string node;
  std::string index;
  std::string subindex;
  std::string type = "bytes";
  std::string timeout_ms = "200";
  std::optional<std::string> value;  // a write's value
};

// status --csv FILE [--follow [--rows N]]: the measures as CSV, a row per poll (follow_csv.hpp).
struct StatusCsvOptions {
  std::optional<std::string> csv;
  bool follow = false;
  std::optional<std::string> rows;
};

struct Qdr450Options {
  BusOptions bus{.adapter = {}, .bit_rate = "500000"};
  StatusCsvOptions status;
  std::optional<std::string> node;  // found by LSS inquiry when not given
  std::string wait_ms = "5000";     // for the module's first complete reading
  std::string timeout_ms = "200";   // of each SDO response
  // flash: the built-in image or an Intel HEX file (exactly one of them).
  bool builtin = false;
  std::optional<std::string> file;
};

struct TellurixOptions {
  BusOptions bus;
  StatusCsvOptions status;
  std::optional<std::string> node;  // none: asked by LSS
  std::string wait_ms = "5000";     // for the device's first readings
  std::string timeout_ms = "200";   // of each SDO response
  bool builtin = false;             // update: the built-in image (also when neither is given)
  std::optional<std::string> file;  // update: an Intel HEX file instead of the built-in image
};

// What the device operations of both families take besides the device.
struct DeviceCommand {
  std::string action;                    // action NAME
  std::optional<std::string> value;      // the action's value; calibrate --value
  std::string pin;                       // output PIN on|off|release
  std::string force;
  std::string channel;                   // calibrate CHANNEL [--zero | --value X [--point 1|2]]
  std::optional<std::string> point;
  bool zero = false;
  std::vector<std::string> assignments;  // config set / factory set NAME=VALUE...
  std::string path;                      // config save / restore FILE, rack config save DIR
  bool factory = false;                  // restore: the factory record as well
  bool dry_run = false;                  // restore: show the differences only
};

struct RackOptions {
  BusOptions bus{.adapter = {}, .bit_rate = "500000"};
  std::string seconds = "3";      // of listening for heartbeats
  std::optional<std::string> modules;  // listening ends once this many modules are found
  std::string wait_ms = "5000";   // then, for the modules' first complete readings
  std::string timeout_ms = "200";  // of each SDO response
  std::optional<std::string> file;  // flash: the Intel HEX file
};

int run_ports(bool simulate);
int run_decode(const DecodeOptions& options);
int run_sniff(const SniffOptions& options);
int run_sdo_read(const SdoOptions& options);
int run_sdo_write(const SdoOptions& options);
int run_lss_inquire(const BusOptions& options);
int run_eds_check(const std::string& path, bool tolerant = false);
int run_eds_dump(const std::string& path, bool tolerant = false);
int run_eds_lint(const std::vector<std::string>& paths);
int run_hex_info(const std::string& path);
int run_hex_copy(const std::string& in, const std::string& out);
int run_qdr450_status(const Qdr450Options& options);
int run_qdr450_config(const Qdr450Options& options);
int run_qdr450_flash(const Qdr450Options& options);
int run_qdr450_action(const Qdr450Options& options, const DeviceCommand& command);
int run_qdr450_output(const Qdr450Options& options, const DeviceCommand& command);
int run_qdr450_calibrate(const Qdr450Options& options, const DeviceCommand& command);
int run_qdr450_set(const Qdr450Options& options, const DeviceCommand& command, bool factory_record);
int run_qdr450_save(const Qdr450Options& options, const DeviceCommand& command);
int run_qdr450_restore(const Qdr450Options& options, const DeviceCommand& command);
int run_tellurix_status(const TellurixOptions& options);
int run_tellurix_config(const TellurixOptions& options);
int run_tellurix_flash(const TellurixOptions& options);
int run_tellurix_action(const TellurixOptions& options, const DeviceCommand& command);
int run_tellurix_output(const TellurixOptions& options, const DeviceCommand& command);
int run_tellurix_set(const TellurixOptions& options, const DeviceCommand& command, bool factory_record);
int run_tellurix_save(const TellurixOptions& options, const DeviceCommand& command);
int run_tellurix_restore(const TellurixOptions& options, const DeviceCommand& command);
int run_rack_list(const RackOptions& options);
int run_rack_flash(const RackOptions& options);
int run_rack_status(const RackOptions& options);
int run_rack_config_save(const RackOptions& options, const std::string& dir);

// Checks the status command's CSV options before anything is opened: `exit_ok`, or the usage error's code.
int check_status_csv(const StatusCsvOptions& options);

// Opens the adapter of the options as a bus; or the exit code of the failure (already reported).
[[nodiscard]] tl::expected<std::shared_ptr<canopen_client::Bus>, int> open_adapter(const BusOptions& options);

// A line on standard error for a command-line mistake, then `exit_usage`.
int usage_error(const std::string& message);

}  // namespace peltagui::cli
