// What the companion programs share, tested without the programs: how a failure becomes one line
// and an exit status, the command-line checks every program gets, and the kernel's table of UDP
// sockets read for a real socket on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/command_line.h"
#include "common/help_format.h"
#include "common/ipv4_text.h"
#include "common/json_text.h"
#include "common/tool_error.h"
#include "common/udp_table.h"
#include "net/socket.h"

namespace {

using namespace std::chrono_literals;

struct Ending {
  std::string name;
  std::function<int()> body;
  int status;
  std::string errors;  // what the program prints on standard error
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class ProgramEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ProgramEnding, IsOneLineAndTheStatusOfWhoseFaultItIs) {
  const Ending& e = GetParam();
  ::testing::internal::CaptureStderr();
  const int status = tool::run_program("frame-tool", e.body);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), e.errors);
  EXPECT_EQ(status, e.status);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ProgramEnding,
    ::testing::Values(
        Ending{"Done", [] { return 0; }, 0, ""}, Ending{"OwnStatus", [] { return 3; }, 3, ""},
        Ending{"BadCommandLine", []() -> int { throw tool::UsageError("--fps: too slow"); }, 2,
               "frame-tool: --fps: too slow\n"},
        Ending{"FailedCall",
               []() -> int {
                 throw tool::SystemError(net::SysError{"recvmmsg", ENOMEM});
               },
               1, "frame-tool: recvmmsg failed: Cannot allocate memory (error 12)\n"},
        Ending{"FailedLibraryCall",
               []() -> int { throw tool::SystemError("pcap_next_ex", "The interface went down"); },
               1, "frame-tool: pcap_next_ex failed: The interface went down\n"},
        // A library's message of several lines still makes one.
        Ending{"AnythingElse", []() -> int { throw std::runtime_error("out of\nluck\n"); }, 1,
               "frame-tool: out of luck\n"}),
    [](const auto& p) { return p.param.name; });

// A command line with one option of each kind the programs share.
struct Parsed {
  std::uint16_t port = 2015;
  double seconds = 0;
  std::string help;
};

Parsed parse(std::vector<const char*> args, bool finite = true) {
  Parsed p;
  CLI::App app("test", "frame-tool");
  tool::add_port_option(app, p.port, "port");
  auto* seconds = app.add_option("--seconds", p.seconds, "seconds")->option_text("SECONDS");
  if (finite) seconds->check(tool::finite());
  seconds->check(CLI::Range(0.0, 10.0));
  args.insert(args.begin(), "frame-tool");
  p.help = tool::parse_or_help(app, static_cast<int>(args.size()), args.data());
  return p;
}

std::string refusal(std::vector<const char*> args) {
  try {
    parse(std::move(args));
  } catch (const tool::UsageError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(CommandLine, PortIsAWholeUdpPort) {
  EXPECT_EQ(parse({}).port, 2015);
  EXPECT_EQ(parse({"--port", "1"}).port, 1);
  EXPECT_EQ(parse({"--port", "65535"}).port, 65535);
  EXPECT_EQ(refusal({"--port", "0"}), "--port: Value 0 not in range 1 to 65535 (see --help)");
  EXPECT_EQ(refusal({"--port", "65536"}),
            "--port: Value 65536 not in range 1 to 65535 (see --help)");
  EXPECT_EQ(refusal({"--port", "-1"}), "--port: Value -1 not in range 1 to 65535 (see --help)");
  EXPECT_NE(refusal({"--port", "http"}), "accepted");
  EXPECT_NE(parse({"--help"}).help.find("--port PORT"), std::string::npos);
}

// Each option's help line: the name of its value, then its description with its range and
// default in words, none of CLI11's type names or lists of needed and excluded options.
TEST(CommandLine, HelpNamesEachValueAndSaysItsRangeAndDefault) {
  CLI::App app("test", "frame-tool");
  std::uint16_t port = 2015;
  double seconds = 2.5, limit = 0;
  int count = 3;
  std::string folder, mode = "fast";
  std::vector<std::string> names;
  bool quiet = false;
  tool::add_port_option(app, port, "Port");
  auto* folder_option = app.add_option("--folder", folder, "Folder");
  app.add_option("--seconds", seconds, "Seconds")
      ->check(tool::finite())
      ->check(CLI::Range(0.0, 60.0))
      ->capture_default_str()
      ->needs(folder_option);
  app.add_option("--limit", limit, "Limit")->check(tool::finite())->check(CLI::Range(1e-3, 1e9));
  app.add_option("--count", count, "Count")->check(CLI::Range(1, 8))->capture_default_str();
  app.add_option("--mode", mode, "Mode")->capture_default_str()->excludes(folder_option);
  app.add_option("--name", names, "Name")->allow_extra_args(false);
  app.add_flag("--quiet", quiet, "Quiet");
  tool::name_values(app, {{"--folder", "DIR"},
                          {"--seconds", "SECONDS"},
                          {"--limit", "X"},
                          {"--count", "N"},
                          {"--mode", "MODE"},
                          {"--name", "NAME"}});
  const char* args[] = {"frame-tool", "--help"};
  const std::string help = tool::parse_or_help(app, 2, args);
  const std::map<std::string, std::string> lines = {
      {"--port", "--port PORT                 Port [1 to 65535, default: 2015]"},
      {"--folder", "--folder DIR                Folder"},
      {"--seconds", "--seconds SECONDS           Seconds [a number from 0 to 60, default: 2.5]"},
      {"--limit", "--limit X                   Limit [a number from 0.001 to 1000000000]"},
      {"--count", "--count N                   Count [1 to 8, default: 3]"},
      {"--mode", "--mode MODE                 Mode [default: fast]"},
      {"--name", "--name NAME                 Name [repeatable]"},
      {"--quiet", "--quiet                     Quiet"},
  };
  for (const auto& [option, line] : lines)
    EXPECT_NE(help.find("\n  " + line + "\n"), std::string::npos) << option << "\n" << help;
  for (const char* noise : {"TEXT", "INT", "FLOAT", "Needs", "Excludes", "=2015"})
    EXPECT_EQ(help.find(noise), std::string::npos) << noise << "\n" << help;
}

TEST(CommandLine, AProgramWithAnUnnamedValueDoesNotRun) {
  CLI::App app("test", "frame-tool");
  std::string folder;
  app.add_option("--folder", folder, "Folder");
  const char* args[] = {"frame-tool", "--help"};
  EXPECT_THROW(tool::parse_or_help(app, 2, args), std::logic_error);
  EXPECT_THROW(tool::name_values(app, {{"--fodler", "DIR"}}), std::logic_error);
  tool::name_values(app, {{"--folder", "DIR"}});
  EXPECT_NE(tool::parse_or_help(app, 2, args).find("--folder DIR"), std::string::npos);
}

TEST(CommandLine, RealNumbersMustBeFinite) {
  EXPECT_EQ(parse({"--seconds", "2.5"}).seconds, 2.5);
  for (const char* value : {"nan", "-nan", "NAN", "inf", "-inf", "infinity", "1e999"})
    EXPECT_EQ(refusal({"--seconds", value}),
              std::string("--seconds: Value ") + value + " is not a finite number (see --help)");
}

TEST(CommandLine, AProgramWithARealOptionWithoutTheCheckDoesNotRun) {
  EXPECT_THROW(parse({"--seconds", "1"}, false), std::logic_error);
  EXPECT_THROW(parse({"--help"}, false), std::logic_error);
}

// Strict dotted addresses for what a user means as one; every form inet_aton takes for what must
// never be taken for one.
TEST(Ipv4Text, StrictDottedAddressesAndEveryFormThatReadsAsOne) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> strict;
    std::optional<std::uint32_t> any_form;
  } cases[] = {
      {"10.0.0.7", 0x0a000007, 0x0a000007},
      {"255.255.255.255", 0xffffffff, 0xffffffff},
      {"0.0.0.0", 0, 0},
      {"010.0.0.7", std::nullopt, 0x08000007},  // octal
      {"0x0a.0.0.7", std::nullopt, 0x0a000007},
      {"10.7", std::nullopt, 0x0a000007},
      {"10.1.7", std::nullopt, 0x0a010007},
      {"10.65535", std::nullopt, 0x0a00ffff},
      {"167772167", std::nullopt, 0x0a000007},
      {"0x0A000007", std::nullopt, 0x0a000007},
      {"42", std::nullopt, 42},
      {"4294967295", std::nullopt, 0xffffffff},
      {"4294967296", std::nullopt, std::nullopt},
      {"10.16777216", std::nullopt, std::nullopt},
      {"256.0.0.1", std::nullopt, std::nullopt},
      {"1.2.3.4.5", std::nullopt, std::nullopt},
      {"08.0.0.1", std::nullopt, std::nullopt},  // 8 is no octal digit
      {"10..7", std::nullopt, std::nullopt},
      {"10.0.0.7.", std::nullopt, std::nullopt},
      {"0x", std::nullopt, std::nullopt},
      {"yard", std::nullopt, std::nullopt},
      {"cam-10.0.0.7", std::nullopt, std::nullopt},
      {"10.0.0.7a", std::nullopt, std::nullopt},
      {" 10.0.0.7", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool::parse_ipv4(c.text), c.strict) << c.text;
    EXPECT_EQ(tool::parse_ipv4_any_form(c.text), c.any_form) << c.text;
  }
}

TEST(JsonText, StringsAreEscapedAndNumbersFixed) {
  EXPECT_EQ(tool::quoted("yard"), "\"yard\"");
  EXPECT_EQ(tool::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(tool::quoted(std::string("\n\t\x01\x1f", 4)), "\"\\u000a\\u0009\\u0001\\u001f\"");
  EXPECT_EQ(tool::quoted("caf\xc3\xa9 \x7f"), "\"caf\xc3\xa9 \x7f\"");  // UTF-8 as it is
  EXPECT_EQ(tool::fixed(12.5, 3), "12.500");
  EXPECT_EQ(tool::fixed(29.96, 1), "30.0");
  EXPECT_EQ(tool::fixed(0.4, 0), "0");
}

TEST(CommandLine, EveryProgramGetsVersionAndItsHelpEndsWithWhereTheDocumentationIs) {
  for (const std::string own_footer : {"", "On Windows: fewer sources."}) {
    SCOPED_TRACE(own_footer);
    const auto run = [&](const char* option) {
      CLI::App app("test", "frame-tool");
      app.footer(own_footer);
      const char* args[] = {"frame-tool", option};
      return tool::parse_or_help(app, 2, args);
    };
    EXPECT_EQ(run("--version"), tool::version_line("frame-tool") + "\n");
    const std::string help = run("--help");
    EXPECT_NE(help.find("  --version "), std::string::npos) << help;
    // A program's own footer stays, before the pointer.
    const std::string end = (own_footer.empty() ? "" : own_footer + "\n\n") +
                            "Full documentation: man frame-tool, and docs/frame-tool.md in the "
                            "sources.\n";
    ASSERT_GE(help.size(), end.size());
    EXPECT_EQ(help.substr(help.size() - end.size()), end);
  }
}

TEST(UdpTable, ListsWhatWaitsInASocketAndWhatItDropped) {
  net::UdpSocket receiver, sender;
  ASSERT_FALSE(receiver.open());
  ASSERT_FALSE(receiver.bind({net::kLoopbackAddress, 0}));
  net::Endpoint to;
  ASSERT_FALSE(receiver.local_endpoint(to));
  ASSERT_FALSE(sender.open());

  auto sockets = tool::udp_sockets_on(to.port);
  ASSERT_TRUE(sockets) << "no /proc/net/udp";
  ASSERT_EQ(sockets->size(), 1u);
  EXPECT_EQ((*sockets)[0].port, to.port);
  EXPECT_EQ((*sockets)[0].queued, 0u);
  EXPECT_EQ((*sockets)[0].drops, 0u);
  EXPECT_NE((*sockets)[0].inode, 0u);

  // Far more than the smallest receive buffer holds: the kernel queues what fits and counts the
  // rest as dropped.
  const std::vector<std::uint8_t> datagram(60000, 0x5a);
  int granted = 0;
  ASSERT_FALSE(receiver.request_receive_buffer(1, granted));
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(sender.send_to(datagram.data(), datagram.size(), to));
  sockets = tool::udp_sockets_on(to.port);
  ASSERT_TRUE(sockets && sockets->size() == 1u);
  EXPECT_GE((*sockets)[0].queued, datagram.size());
  EXPECT_GT((*sockets)[0].drops, 0u);
  EXPECT_LT((*sockets)[0].drops, 64u);

  receiver.close();
  EXPECT_EQ(tool::udp_sockets_on(to.port)->size(), 0u);
}

}  // namespace
