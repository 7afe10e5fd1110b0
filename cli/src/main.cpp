// peltagui-cli: the tool's CANopen, EDS and HEX capabilities without a window.

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "drivers/dynamic_library.hpp"
#include "logging/log.hpp"
#include "logging/log_buffer.hpp"
#include "parse.hpp"
#include "self_update_command.hpp"
#include "standard_streams.hpp"
#include "stop_request.hpp"

namespace {

using namespace peltagui::cli;

// The application's logger on standard error, passing records up to a chosen level.
class StderrLogger final : public logging::Logger {
 public:
  // The logger owns a LogBuffer of the default capacity, which AppLogger requires besides the
  // stream; max_ is declared before inner_, so both are initialised in the order written here.
  explicit StderrLogger(logging::Level max)
      : max_(max), inner_(std::make_shared<logging::LogBuffer>(logging::LogBuffer::default_capacity), stderr) {}
  // Levels compare as numbers that grow with detail, so "up to max_" means max_ and everything
  // more severe: with Warn, a Debug record is refused and an error passes.
  [[nodiscard]] bool enabled(const logging::Record& record) const override { return record.level <= max_; }
  // Checks the level again, so a record handed over without a prior call of enabled is still
  // filtered.
  void log(const logging::Record& record) override {
    if (enabled(record)) inner_.log(record);
  }

 private:
  // The most detailed level that still passes; fixed at construction.
  logging::Level max_;
  logging::AppLogger inner_;
};

// Binds the options to the caller's struct by reference: the parser writes into it during
// app.parse, so the struct must outlive that call. Several subcommands may bind the same struct,
// since only the subcommand that is used writes to it, and only there is --adapter required.
void add_bus_options(CLI::App& command, BusOptions& options) {
  command.add_option("-a,--adapter", options.adapter, "usb:PORT (any serial device), kvaser:CHANNEL or sim")
      ->required();
  // capture_default_str copies the present value of the bound field into the help text, so a
  // default has to be in the struct before this runs.
  command.add_option("-b,--bitrate", options.bit_rate,
                     "Bit rate in bit/s: 10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000 or 1000000")
      ->capture_default_str();
}

// The bus options plus what addresses one object. Node, index and subindex are required here,
// unlike the device commands further down, where the node may be left out.
void add_transfer_options(CLI::App& command, SdoOptions& options) {
  add_bus_options(command, options.bus);
  command.add_option("-n,--node", options.node, "Node id, 1 to 127")->required();
  command.add_option("-i,--index", options.index, "Object index, for example 0x1018")->required();
  command.add_option("-s,--sub", options.subindex, "Subindex")->required();
  // The accepted names come from value_types(), the same table that find_value_type searches, so a
  // type added there is accepted here without another list to keep in step. IsMember holds its own
  // copy, so this local vector may go.
  std::vector<std::string> names;
  for (const auto& type : value_types()) names.emplace_back(type.name);
  command.add_option("-t,--type", options.type, "Value type")
      ->check(CLI::IsMember(names))
      ->capture_default_str();
  command.add_option("--timeout", options.timeout_ms, "Time-out of the transfer in milliseconds")
      ->capture_default_str();
}

}  // namespace

// Declares the whole command tree, parses once, then runs the one command chosen. The variables
// bound to options live in this function, because the parser keeps references to them until
// app.parse has filled them in.
int main(int argc, char** argv) {
  // These three act on the whole process, so they come before anything is printed, help text and
  // usage errors included, and before any command runs.
  drivers::restrict_library_search();
  ignore_broken_pipes();
  use_binary_standard_streams();

  // One text for both decode and sniff, which take the same filter syntax.
  constexpr const char* filter_help =
      "Only these frames: node=N, kind=K[+K...] (nmt, sync, emcy, time, pdo, sdo, lss, heartbeat, undecodable), "
      "id=FIRST[-LAST]; terms joined by commas";
  CLI::App app("Command-line companion of PeltaGUI: CANopen bus access, EDS and Intel HEX files.\n"
               "Numbers are decimal or, with a 0x prefix, hexadecimal.",
               "peltagui-cli");
  // Exactly one subcommand: a line without one fails in app.parse and ends with exit_usage, so the
  // dispatch at the end need not handle it.
  app.require_subcommand(1);
  // The same syntax everywhere: on Windows the parser would otherwise take "/name" (a path such as
  // /data/frames.log) for an option.
  app.allow_windows_style_options(false);
  // The flag belongs to the top level, so it goes before the subcommand: "peltagui-cli -v ports"
  // is accepted, "peltagui-cli ports -v" is a usage error.
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Log everything down to DEBUG on standard error (default: warnings and errors)");

  bool simulated_port = false;
  // The App pointers returned by add_subcommand are owned by the parent. They are kept here
  // because, after parsing, each one tells whether its command was given.
  auto* ports = app.add_subcommand("ports", "List the CAN adapters the connection selector offers");
  ports->add_flag("--sim", simulated_port, "Also list the simulated bus");

  DecodeOptions decode_options;
  auto* decode = app.add_subcommand("decode", "Decode frames in candump form into CANopen terms");
  // Not required: without the argument the path keeps the default of DecodeOptions, which the help
  // shows.
  decode->add_option("file", decode_options.path, "File of candump lines, or - for standard input")
      ->capture_default_str();
  decode->add_option("--filter", decode_options.filter, filter_help);
  // Kept in a variable because --nodes excludes it. An exclusion works both ways, so giving the
  // two together is a usage error in either order.
  auto* decode_sdo = decode->add_flag("--sdo", decode_options.sdo, "Print the SDO transfers, one line each");
  decode->add_flag("--nodes", decode_options.nodes, "Print the nodes seen, one line each")->excludes(decode_sdo);

  SniffOptions sniff_options;
  auto* sniff = app.add_subcommand("sniff", "Show the live traffic of a CAN bus");
  add_bus_options(*sniff, sniff_options.bus);
  // Count and seconds don't exclude each other, so a command line may give both limits, one or
  // none.
  sniff->add_option("-c,--count", sniff_options.count, "Stop after this many frames");
  sniff->add_option("--seconds", sniff_options.seconds, "Stop after this many seconds (fractions allowed: 0.5)");
  sniff->add_option("-f,--format", sniff_options.format, "table, or candump for can-utils' log format")
      ->check(CLI::IsMember({"table", "candump"}))
      ->capture_default_str();
  sniff->add_option("--interface", sniff_options.interface_name, "Interface name written in candump lines")
      ->capture_default_str();
  sniff->add_option("--filter", sniff_options.filter, filter_help);

  auto* sdo = app.add_subcommand("sdo", "Read or write one object of a node by SDO");
  sdo->require_subcommand(1);
  // Reading and writing each have their own SdoOptions, although add_transfer_options gives them
  // the same options; only the write command adds the value.
  SdoOptions read_options;
  auto* sdo_read = sdo->add_subcommand("read", "Read an object and print its value");
  add_transfer_options(*sdo_read, read_options);
  SdoOptions write_options;
  auto* sdo_write = sdo->add_subcommand("write", "Write a value to an object");
  add_transfer_options(*sdo_write, write_options);
  // A positional argument that stays text here: how it is read depends on --type, which may come
  // after it on the line.
  sdo_write->add_option("value", write_options.value, "The value (bytes: hexadecimal pairs, e.g. \"01 02 AB\")")
      ->required();

  auto* lss = app.add_subcommand("lss", "Layer setting services");
  lss->require_subcommand(1);
  BusOptions lss_options;
  auto* lss_inquire = lss->add_subcommand("inquire", "Print the node id of the one node that answers by LSS");
  add_bus_options(*lss_inquire, lss_options);

  auto* eds = app.add_subcommand("eds", "Electronic data sheets");
  eds->require_subcommand(1);
  // Shared by check and dump. That is enough because require_subcommand(1) lets only one of them
  // be used per run; lint takes a list of files and so has its own variable.
  std::string eds_path;
  bool eds_tolerant = false;
  std::vector<std::string> eds_paths;
  const char* tolerant_help = "Read tolerantly; what the loading rules refuse is listed on standard error";
  auto* eds_check = eds->add_subcommand("check", "Load an EDS and summarise its object lists");
  eds_check->add_option("file", eds_path, "EDS file")->required();
  eds_check->add_flag("--tolerant", eds_tolerant, tolerant_help);
  auto* eds_dump = eds->add_subcommand("dump", "One line per entry: index, subindex, name, data type, access");
  eds_dump->add_option("file", eds_path, "EDS file")->required();
  eds_dump->add_flag("--tolerant", eds_tolerant, tolerant_help);
  auto* eds_lint = eds->add_subcommand(
      "lint", "What a tolerant reading accepts beyond the loading rules, one finding per line; exit 1 unless "
              "every file meets the rules");
  eds_lint->add_option("files", eds_paths, "EDS files")->required();

  auto* hex = app.add_subcommand("hex", "Intel HEX firmware images");
  hex->require_subcommand(1);
  // Also shared: the file of "info" and the first file of "copy" land in the same variable.
  std::string hex_in;
  std::string hex_out;
  auto* hex_info = hex->add_subcommand("info", "Bounds, byte count, CRC-32 and record lengths of an image");
  hex_info->add_option("file", hex_in, "Intel HEX file")->required();
  auto* hex_copy = hex->add_subcommand("copy", "Read an image and write it out again");
  hex_copy->add_option("in", hex_in, "Intel HEX file to read")->required();
  hex_copy->add_option("out", hex_out, "Intel HEX file to write")->required();

  auto* qdr450 = app.add_subcommand("qdr450", "A single power module, found by LSS unless --node is given");
  qdr450->require_subcommand(1);
  // One struct for all qdr450 subcommands. Whichever is used fills in the fields it has options
  // for, and the others keep their defaults.
  Qdr450Options qdr450_options;
  auto* qdr450_status = qdr450->add_subcommand("status", "Print the module's measures as JSON");
  // Used by the status command of both device families. The parser accepts these three in any
  // combination; the rules between them (--follow needs --csv, --rows needs --follow) are in
  // check_status_csv.
  const auto add_csv_options = [](CLI::App& status, StatusCsvOptions& options) {
    status.add_option("--csv", options.csv, "Write the numeric measures as CSV to FILE instead, a row per poll");
    status.add_flag("--follow", options.follow, "With --csv: go on adding a row per poll until Ctrl-C");
    // Kept as text, so that check_status_csv can quote a bad count in its own message: "--rows 0"
    // gives: invalid row count "0".
    status.add_option("--rows", options.rows, "With --follow: stop after this many rows");
  };
  add_csv_options(*qdr450_status, qdr450_options.status);
  // A command in its own right and also the parent of set, save and restore. It therefore has no
  // require_subcommand: "config" alone prints the records.
  auto* qdr450_config = qdr450->add_subcommand("config", "Print the configuration and factory records as JSON");
  auto* qdr450_flash = qdr450->add_subcommand(
      "flash", "Update the firmware; each update state on standard output, a failure on standard error");
  // The group demands exactly one of its options, so "flash" with neither --builtin nor --file, or
  // with both, is refused before the device is touched. An update of this family has to name its
  // image.
  auto* source = qdr450_flash->add_option_group("image", "What to flash");
  source->add_flag("--builtin", qdr450_options.builtin, "The firmware image the tool carries");
  source->add_option("--file", qdr450_options.file, "An Intel HEX file");
  source->require_option(1);
  // Shared by the action, output, calibrate and record commands of both families. One command runs
  // per process, so their values can't mix; the fields a command has no option for stay at their
  // defaults.
  DeviceCommand device_command;
  const char* action_help_qdr450 =
      "start, stop, reset, verification-on, verification-off, open-loop, close-loop, converter-start, "
      "converter-start-iloop, converter-stop; set-voltage V, set-current A, set-duty D";
  auto* qdr450_action = qdr450->add_subcommand("action", "Run one of the page's actions");
  qdr450_action->add_option("name", device_command.action, action_help_qdr450)->required();
  // Optional because start, stop and the like take no setpoint. The parser doesn't know which
  // action needs one, so "action set-voltage" without a number gets past it.
  qdr450_action->add_option("value", device_command.value, "The setpoint of set-voltage, set-current, set-duty");
  auto* qdr450_output = qdr450->add_subcommand("output", "Force an output pin on or off, or release it");
  qdr450_output->add_option("pin", device_command.pin,
                            "0 to 7, or error_output, inrush_rst, led1, led2, led3, debug_pin1, debug_pin2, debug_pin3")
      ->required();
  qdr450_output->add_option("force", device_command.force, "on, off or release")->required();
  auto* qdr450_calibrate = qdr450->add_subcommand(
      "calibrate", "Calibrate a measuring channel and print the factor and offset read back: --zero, --value X "
                   "(one point), or --point 1 --value X then --point 2 --value Y (two points)");
  qdr450_calibrate->add_option("channel", device_command.channel, "v_input, v_output, i_input, i_sallenkey, t_rad")
      ->required();
  // Both --value and --point exclude this flag, so a zero calibration stands alone. --value and
  // --point go together, since each point of a two-point calibration needs its reference value.
  auto* zero = qdr450_calibrate->add_flag("--zero", device_command.zero, "Zero point");
  qdr450_calibrate->add_option("--value", device_command.value, "The reference value applied to the input")
      ->excludes(zero);
  qdr450_calibrate->add_option("--point", device_command.point, "1 or 2: the point of a two-point calibration")
      ->excludes(zero);
  // Adds the same four record commands to either family. They bind to the shared device_command,
  // which is why the lambda captures by reference.
  const auto add_record_commands = [&](CLI::App& config, CLI::App& factory) {
    auto* config_set = config.add_subcommand("set", "Write values of the configuration record, checked against "
                                                    "the device's limits first");
    auto* config_save = config.add_subcommand("save", "Save the configuration and factory records to a JSON file");
    auto* config_restore = config.add_subcommand(
        "restore", "Show the differences to a saved file and write its configuration record (and, with --factory, "
                   "its factory record)");
    auto* factory_set = factory.add_subcommand("set", "Write values of the factory record, checked against the "
                                                      "device's limits first");
    // Both "set" commands fill the same list. Which record the assignments belong to isn't stored;
    // the dispatch passes it as the last argument, false for configuration and true for factory.
    for (auto* set : {config_set, factory_set})
      set->add_option("values", device_command.assignments, "NAME=VALUE ...")->required();
    config_save->add_option("file", device_command.path, "JSON file to write")->required();
    config_restore->add_option("file", device_command.path, "JSON file written by config save")->required();
    config_restore->add_flag("--factory", device_command.factory, "Write the factory record as well");
    // Independent of --factory: the two together ask for the differences with both records in
    // view, without writing either.
    config_restore->add_flag("--dry-run", device_command.dry_run, "Show the differences, write nothing");
    // Unlike "config", "factory" alone has nothing to run, so it is a usage error.
    factory.require_subcommand(1);
    // The device options may follow the second word: "config set -a usb:/dev/ttyACM0 NAME=VALUE".
    for (auto* command : {config_set, config_save, config_restore, factory_set}) command->fallthrough();
    // The order here is a contract with the two places that unpack the array. All four elements
    // have the same type, so a swapped pair would compile and run the wrong command.
    return std::array{config_set, config_save, config_restore, factory_set};
  };
  auto* qdr450_factory = qdr450->add_subcommand("factory", "The factory record");
  // The names must follow the order in which add_record_commands returns its commands.
  const auto [qdr450_config_set, qdr450_config_save, qdr450_config_restore, qdr450_factory_set] =
      add_record_commands(*qdr450_config, *qdr450_factory);
  // The set, save and restore commands aren't listed: their parents "config" and "factory" carry
  // these options, and fallthrough passes on what the child doesn't know. A new record command
  // without fallthrough would accept -a only before its own name.
  for (auto* command : {qdr450_status, qdr450_config, qdr450_flash, qdr450_action, qdr450_output, qdr450_calibrate,
                        qdr450_factory}) {
    add_bus_options(*command, qdr450_options.bus);
    // Not required, unlike the node of the SDO commands: when it is left out, the module is looked
    // for by LSS, and --timeout covers that search too.
    command->add_option("-n,--node", qdr450_options.node, "Node id, 1 to 127");
    command->add_option("--wait", qdr450_options.wait_ms, "Time in milliseconds for the first complete reading")
        ->capture_default_str();
    command->add_option("--timeout", qdr450_options.timeout_ms,
                        "Time-out of each SDO response and of the LSS search for the node, in milliseconds")
        ->capture_default_str();
  }

  auto* tellurix = app.add_subcommand("tellurix", "A device of the second family: status, records, firmware update");
  tellurix->require_subcommand(1);
  TellurixOptions tellurix_options;
  // Does for this family what the loop over the commands does for qdr450, but is called for each
  // command as it is declared. A new subcommand that talks to the device needs its own call, or it
  // has no --adapter.
  const auto add_tellurix_options = [&](CLI::App& command) {
    add_bus_options(command, tellurix_options.bus);
    command.add_option("-n,--node", tellurix_options.node, "Node id, 1 to 127 (default: asked by LSS)");
    command.add_option("--wait", tellurix_options.wait_ms, "Milliseconds to wait for the device's first readings")
        ->capture_default_str();
    command.add_option("--timeout", tellurix_options.timeout_ms,
                       "Time-out of each SDO response and of the LSS search for the node, in milliseconds")
        ->capture_default_str();
  };
  auto* tellurix_status = tellurix->add_subcommand("status", "Print the measures, states and alarms as JSON");
  add_tellurix_options(*tellurix_status);
  add_csv_options(*tellurix_status, tellurix_options.status);
  auto* tellurix_config = tellurix->add_subcommand("config", "Print the configuration and factory records as JSON");
  add_tellurix_options(*tellurix_config);
  auto* tellurix_flash =
      tellurix->add_subcommand("flash", "Update the firmware (built-in image unless --file); each update state on "
                                        "standard output, a failure on standard error");
  add_tellurix_options(*tellurix_flash);
  // The flag and --file exclude each other, but neither is required: a plain "tellurix flash" is
  // valid and means the built-in image. This differs from qdr450, where one of the two must be
  // given.
  auto* tellurix_builtin =
      tellurix_flash->add_flag("--builtin", tellurix_options.builtin, "The firmware image the tool carries (the default)");
  tellurix_flash->add_option("--file", tellurix_options.file, "Intel HEX file to flash instead of the built-in image")
      ->excludes(tellurix_builtin);
  auto* tellurix_action = tellurix->add_subcommand("action", "Run one of the page's actions");
  tellurix_action->add_option("name", device_command.action,
                              "start, stop, temporal-stop, verification-on, verification-off; set-current N, "
                              "set-voltage N, fan-speed X")
      ->required();
  tellurix_action->add_option("value", device_command.value, "The setpoint of set-current, set-voltage, fan-speed");
  add_tellurix_options(*tellurix_action);
  auto* tellurix_output = tellurix->add_subcommand("output", "Force an output pin on or off, or release it");
  tellurix_output->add_option("pin", device_command.pin, "0 to 2, or sd_fwd, dis_fwd, alarm")->required();
  tellurix_output->add_option("force", device_command.force, "on, off or release")->required();
  add_tellurix_options(*tellurix_output);
  auto* tellurix_factory = tellurix->add_subcommand("factory", "The factory record");
  // As with qdr450, the options sit on "factory" and "config", and their record commands reach
  // them by fallthrough.
  add_tellurix_options(*tellurix_factory);
  // Same order as the returned array, as for qdr450.
  const auto [tellurix_config_set, tellurix_config_save, tellurix_config_restore, tellurix_factory_set] =
      add_record_commands(*tellurix_config, *tellurix_factory);

  auto* rack = app.add_subcommand("rack", "The modules of a rack, found by their heartbeats");
  rack->require_subcommand(1);
  RackOptions rack_options;
  auto* rack_list = rack->add_subcommand("list", "One line per module: node id, position, serial, firmware version");
  auto* rack_flash =
      rack->add_subcommand("flash", "Update every module from an Intel HEX file, one after another, a line per state");
  auto* rack_status = rack->add_subcommand("status", "Every module's measures, states and alarms as one JSON document");
  auto* rack_config = rack->add_subcommand("config", "The modules' records");
  // "rack config" alone has no action, so one of its subcommands must follow.
  rack_config->require_subcommand(1);
  std::string rack_dir;
  auto* rack_config_save = rack_config->add_subcommand(
      "save", "Save each module's configuration and factory records to DIR/SERIAL.json");
  rack_config_save->add_option("dir", rack_dir, "Directory of the files (made when missing)")->required();
  // The list holds "save" itself and not its parent, so the options follow the last word: "rack
  // config save DIR -a sim". No fallthrough is needed here.
  for (auto* command : {rack_list, rack_flash, rack_status, rack_config_save}) {
    add_bus_options(*command, rack_options.bus);
    command->add_option("--seconds", rack_options.seconds, "Seconds of listening for the modules")
        ->capture_default_str();
    // Ends the listening early when the size of the rack is known; --seconds remains the upper
    // limit when fewer modules answer.
    command->add_option("--modules", rack_options.modules,
                        "End the listening as soon as this many modules are found (within --seconds)");
    command->add_option("--wait", rack_options.wait_ms, "Milliseconds then for the modules' first readings")
        ->capture_default_str();
    command->add_option("--timeout", rack_options.timeout_ms, "Time-out of each SDO response in milliseconds")
        ->capture_default_str();
  }
  // Added outside the loop because only the update takes a file. It is required: the rack update
  // offers no built-in image.
  rack_flash->add_option("--file", rack_options.file, "Intel HEX file")->required();

  auto* self_update = app.add_subcommand("self-update", "Check for, download and apply a newer release of the tool");
  self_update->require_subcommand(1);
  SelfUpdateCommandOptions update_options;
  auto* update_check = self_update->add_subcommand("check", "Print the release's version and how it compares");
  auto* update_download = self_update->add_subcommand("download", "Download and verify a newer release");
  auto* update_apply = self_update->add_subcommand("apply", "Download, verify and install a newer release");
  // All three steps share the server and certificate options; only "apply" replaces an executable,
  // so --target is added to it alone.
  for (auto* command : {update_check, update_download, update_apply}) {
    command->add_option("--base-url", update_options.base_url, "Release server (https:// only)");
    command->add_option("--ca-file", update_options.ca_file, "Certificate authority trusted besides the system's");
  }
  update_apply->add_option("--target", update_options.target, "Executable to replace (default: peltagui beside this)");

  // Parsing only fills in variables and marks the commands used; no command runs until it has
  // succeeded.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help
    // Success derives from ParseError, so this handler must come first: otherwise --help would end
    // with exit_usage. app.exit prints the help and returns zero.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    // app.exit has printed the message; its own code, which differs by kind of error, is dropped
    // so that every wrong command line gives the same exit code.
    return exit_usage;
  }

  // Set only now because --verbose is known after parsing, and before the dispatch so that every
  // command logs through it.
  logging::set_logger(std::make_shared<StderrLogger>(verbose ? logging::Level::Debug : logging::Level::Warn));

  // An App converts to true when it was given on the command line. Parents are true as well when a
  // child is used, so the order of the tests below matters wherever a parent has an action of its
  // own.
  if (*ports) return run_ports(simulated_port);
  if (*decode) return run_decode(decode_options);
  if (*sniff) return run_sniff(sniff_options);
  if (*sdo_read) return run_sdo_read(read_options);
  if (*sdo_write) return run_sdo_write(write_options);
  if (*lss_inquire) return run_lss_inquire(lss_options);
  if (*eds_check) return run_eds_check(eds_path, eds_tolerant);
  if (*eds_dump) return run_eds_dump(eds_path, eds_tolerant);
  if (*eds_lint) return run_eds_lint(eds_paths);
  if (*hex_info) return run_hex_info(hex_in);
  if (*hex_copy) return run_hex_copy(hex_in, hex_out);
  if (*qdr450_status) return run_qdr450_status(qdr450_options);
  // The children of "config" are tested before "config" itself: for "qdr450 config set" both are
  // true, and testing the parent first would print the records instead of writing them.
  if (*qdr450_config_set) return run_qdr450_set(qdr450_options, device_command, false);
  if (*qdr450_config_save) return run_qdr450_save(qdr450_options, device_command);
  if (*qdr450_config_restore) return run_qdr450_restore(qdr450_options, device_command);
  if (*qdr450_config) return run_qdr450_config(qdr450_options);
  if (*qdr450_factory_set) return run_qdr450_set(qdr450_options, device_command, true);
  if (*qdr450_flash) return run_qdr450_flash(qdr450_options);
  if (*qdr450_action) return run_qdr450_action(qdr450_options, device_command);
  if (*qdr450_output) return run_qdr450_output(qdr450_options, device_command);
  if (*qdr450_calibrate) return run_qdr450_calibrate(qdr450_options, device_command);

  if (*tellurix_status) return run_tellurix_status(tellurix_options);
  // The same rule as for qdr450: set, save and restore before the plain "config".
  if (*tellurix_config_set) return run_tellurix_set(tellurix_options, device_command, false);
  if (*tellurix_config_save) return run_tellurix_save(tellurix_options, device_command);
  if (*tellurix_config_restore) return run_tellurix_restore(tellurix_options, device_command);
  if (*tellurix_config) return run_tellurix_config(tellurix_options);
  if (*tellurix_factory_set) return run_tellurix_set(tellurix_options, device_command, true);
  if (*tellurix_flash) return run_tellurix_flash(tellurix_options);
  if (*tellurix_action) return run_tellurix_action(tellurix_options, device_command);
  if (*tellurix_output) return run_tellurix_output(tellurix_options, device_command);
  if (*rack_list) return run_rack_list(rack_options);
  if (*rack_flash) return run_rack_flash(rack_options);
  if (*rack_status) return run_rack_status(rack_options);
  if (*rack_config_save) return run_rack_config_save(rack_options, rack_dir);
  if (*update_check) return run_self_update_check(update_options);
  if (*update_download) return run_self_update_download(update_options);
  if (*update_apply) return run_self_update_apply(update_options);
  // Each command without an action of its own requires a subcommand, so a parsed line has matched
  // above. A new command that is declared but not dispatched would end here.
  return exit_usage;
}
