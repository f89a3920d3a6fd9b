// tavmux: the command-line host of the MLC transport module.
#include <sysexits.h>

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "peripheral.h"
#include "transfer.h"

#ifndef TAVMUX_VERSION
// Used when the build defines no TAVMUX_VERSION; --version then prints "tavmux unknown".
#define TAVMUX_VERSION "unknown"
#endif

namespace {

using namespace tavmux::host;

// LPT1 to LPT3, any letter case; stored upper-case.
const auto kPortCheck = CLI::Validator(
    [](std::string& value) {
      // The validator works by rewriting `value` in place, which needs transform() rather than
      // check() where it is attached: "lpt2" reaches the command as "LPT2". A non-empty return is
      // the error text, an empty one means accepted.
      const std::string canonical = CanonicalPort(value);
      if (canonical.empty()) return std::string("not a port: use LPT1, LPT2 or LPT3");
      value = canonical;
      return std::string();
    },
    "LPTn", "port");

// Binds the option to `port` by reference, so the string must outlive the parse. When the option
// is not required and not given, `port` keeps the value its options struct began with.
void AddPort(CLI::App* app, std::string& port, bool required) {
  CLI::Option* option = app->add_option("-p,--port", port, "the port: LPT1, LPT2 or LPT3")
                            ->transform(kPortCheck);
  if (required) option->required();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tavmux: reach MLC peripherals on LPT1-LPT3 through the TAVMUX transport module",
               "tavmux"};
  // The flag makes parse() throw CallForVersion, which is caught below and ends with exit code 0.
  app.set_version_flag("-V,--version", std::string("tavmux ") + TAVMUX_VERSION);
  // Exactly one command per run. The dispatch after the parse rests on this, and a missing command
  // arrives as a RequiredError, which the last catch below rewords.
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 done, 64 usage, 65 data error, 66 input missing, 69 unavailable, 70 software,\n"
      "73 output cannot be made, 74 I/O error, 75 temporary failure, 77 this user may\n"
      "not reach the port, 78 configuration error (doctor), 128+N interrupted by signal N.\n"
      "Run 'tavmux COMMAND --help' for the options of a command.");

  // Each command has its options struct here in main, because the parser writes into it by
  // reference and the Run function reads it after the parse. None of them may move into a narrower
  // scope than both.
  ListOptions list;
  CLI::App* listCmd = app.add_subcommand("list", "enumerate the MLC peripherals and list them");
  listCmd->add_flag("--scan", list.scan, "probe the ports even when the database knows peripherals");
  AddPort(listCmd, list.port, false);
  listCmd->add_flag("--json", list.json, "print JSON");

  IdOptions id;
  CLI::App* idCmd = app.add_subcommand("id", "read and show a port's IEEE 1284 device ID");
  // The positional port passes through the same validator as --port, so RunId also gets the
  // upper-case name.
  idCmd->add_option("port", id.port, "LPT1, LPT2 or LPT3")->required()->transform(kPortCheck);
  idCmd->add_flag("--json", id.json, "print JSON");

  SendOptions send;
  CLI::App* sendCmd = app.add_subcommand("send", "send a file or standard input through a stream channel");
  AddPort(sendCmd, send.port, true);
  // The range check turns socket 0, or one above kLastSocket, into a usage error before RunSend
  // opens the file or the port.
  sendCmd->add_option("-s,--socket", send.socket, "peripheral socket (default 2, the print socket)")
      ->check(CLI::Range(1u, kLastSocket));
  sendCmd->add_option("file", send.file, "the file to send, or - for standard input (default)");
  sendCmd->add_flag("-q,--quiet", send.quiet, "no progress bar and no summary line");

  RecvOptions recv;
  CLI::App* recvCmd = app.add_subcommand("recv", "read a stream or packets from a peripheral socket");
  AddPort(recvCmd, recv.port, true);
  // Unlike send, recv assumes no socket: leaving it out is a usage error.
  recvCmd->add_option("-s,--socket", recv.socket, "peripheral socket")
      ->required()
      ->check(CLI::Range(1u, kLastSocket));
  recvCmd->add_flag("--packet", recv.packet, "open a packet channel instead of a stream channel");
  recvCmd->add_option("-n,--count", recv.count, "stop after N bytes (stream) or N packets (--packet)");
  recvCmd->add_option("-t,--timeout", recv.timeoutMs,
                      "stop after MS ms without data (with --count: fail, exit 75)");
  recvCmd->add_option("-o,--output", recv.output, "write to FILE instead of standard output");
  recvCmd->add_flag("-q,--quiet", recv.quiet, "no summary line (recv shows no progress bar)");

  StatusOptions status;
  CLI::App* statusCmd = app.add_subcommand("status", "links, channels, credit and failures, as the module sees them");
  AddPort(statusCmd, status.port, false);
  statusCmd->add_flag("--json", status.json, "print JSON");

  TopOptions top;
  CLI::App* topCmd = app.add_subcommand("top", "live view of the links and channels (q quits)");
  AddPort(topCmd, top.port, false);
  // Bounds in seconds: 0.05 is refused, 0.1 and 3600 are accepted.
  topCmd->add_option("-i,--interval", top.interval, "seconds between refreshes (default 1)")
      ->check(CLI::Range(0.1, 3600.0));
  topCmd->add_option("-n,--iterations", top.iterations, "stop after N refreshes");

  TraceOptions trace;
  CLI::App* traceCmd = app.add_subcommand("trace", "show the MLC packets of a link as the module sends and receives them");
  traceCmd->add_option("port", trace.port, "LPT1, LPT2 or LPT3")->required()->transform(kPortCheck);
  traceCmd->add_option("-w,--pcapng", trace.pcapng, "also write the packets to FILE (pcapng, for Wireshark)");
  traceCmd->add_option("-c,--count", trace.count, "stop after N packets");
  traceCmd->add_option("-d,--duration", trace.durationMs, "stop after MS ms");
  traceCmd->add_flag("--no-time", trace.noTime, "no timestamp before each line");

  DbOptions db;
  CLI::App* dbCmd = app.add_subcommand("db", "the peripheral database");
  // A bare "tavmux db" is an error, as "tavmux" alone is. The choice of db.action below counts on
  // one of the three having been parsed.
  dbCmd->require_subcommand(1);
  CLI::App* dbList = dbCmd->add_subcommand("list", "list every entry");
  dbList->add_flag("--json", db.json, "print JSON");
  CLI::App* dbAdd = dbCmd->add_subcommand("add", "record a peripheral of this transport by hand");
  AddPort(dbAdd, db.port, true);
  dbAdd->add_option("-m,--model", db.model, "its model name")->required();
  dbAdd->add_option("--connection-type", db.connectionType,
                    "connection-type bits (default 0x20: this transport; 0x10 keeps the "
                    "enumeration off the port)");
  CLI::App* dbRemove = dbCmd->add_subcommand("remove", "remove an entry by its handle");
  dbRemove->add_option("entry", db.entry, "the entry's handle (see 'tavmux db list')")->required();

  DoctorOptions doctor;
  CLI::App* doctorCmd = app.add_subcommand(
      "doctor", "check the set-up: registry file, port map, ports, object directory, database, CUPS backend");
  doctorCmd->add_flag("--json", doctor.json, "print JSON");

  DemoOptions demo;
  CLI::App* demoCmd = app.add_subcommand(
      "demo", "run a sample job against an embedded simulated peripheral and clean up after");
  demoCmd->add_option("--keep", demo.keep,
                      "copy the sample job and what the simulator received into DIR");
  demoCmd->add_flag("-q,--quiet", demo.quiet, "no progress bar");

  try {
    // Fills the options structs, or throws. Help and version requests are thrown too, as types
    // derived from ParseError, so their handlers must stay ahead of the ParseError one; otherwise
    // --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string where = "tavmux";
    CLI::App* deepest = &app;
    // get_subcommands() without arguments gives the commands that were parsed, so this walks down
    // to where the parse stopped. For "tavmux db add" without --model, `where` becomes "tavmux db
    // add" and the hint names that command's own help.
    while (!deepest->get_subcommands().empty()) {
      deepest = deepest->get_subcommands().front();
      where += " " + deepest->get_name();
    }
    std::string what = e.what();
    // A word where a command belongs reads better named than as a missing command.
    const std::vector<std::string> rest = deepest->remaining();
    // A missing required option is a RequiredError as well, so the message text has to tell the
    // two apart; leaving out the first letter matches both "Subcommand" and "subcommand". With
    // "tavmux lst" the word left over is "lst", and the message becomes "unknown command 'lst'".
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !rest.empty() &&
        what.find("ubcommand") != std::string::npos) {
      what = "unknown command '" + rest.front() + "'";
    }
    // Printed here instead of through app.exit(), so that each usage error ends with 64 and not
    // with one of CLI11's own codes.
    std::fprintf(stderr, "tavmux: %s (see '%s --help')\n", what.c_str(), where.c_str());
    return EX_USAGE;
  }

  // An App converts to true when its command was parsed. Only one can be, so the order of these
  // tests does not matter.
  if (*listCmd) return RunList(list);
  if (*idCmd) return RunId(id);
  if (*sendCmd) return RunSend(send);
  if (*recvCmd) return RunRecv(recv);
  if (*statusCmd) return RunStatus(status);
  if (*topCmd) return RunTop(top);
  if (*traceCmd) return RunTrace(trace);
  if (*dbCmd) {
    // "remove" needs no test of its own: db requires one subcommand, and it is the only one left.
    db.action = *dbList ? "list" : *dbAdd ? "add" : "remove";
    return RunDb(db);
  }
  if (*doctorCmd) return RunDoctor(doctor);
  if (*demoCmd) return RunDemo(demo, argv[0]);
  return EX_USAGE;
}
