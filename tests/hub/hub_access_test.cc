// Who may use the hub's web server, decided without sockets: the Host and Origin rules, the
// host names --host-name takes, and the strict Basic decoder that HTTP and RTSP share.
#include <gtest/gtest.h>

#include "common/tool_error.h"
#include "hub/access/credentials.h"
#include "hub/access/login_delays.h"
#include "hub/access/web_access.h"
#include "hub/base/client_slots.h"
#include "hub/notify/hook_request.h"
#include "hub/notify/hook_url.h"

namespace {

using hub::HostVerdict;

const std::vector<std::string> kNames{"hub.example.net", "cams"};

TEST(WebAccess, HostsTheHubAnswersTo) {
  const struct {
    std::optional<std::string_view> host;
    bool http11;
    HostVerdict verdict;
  } cases[] = {
      {"127.0.0.1:8080", true, HostVerdict::kAllowed},
      {"127.0.0.1", true, HostVerdict::kAllowed},
      {"192.168.1.20:80", true, HostVerdict::kAllowed},
      {"[::1]:8080", true, HostVerdict::kAllowed},
      {"[fe80::1]", true, HostVerdict::kAllowed},
      {"localhost:8080", true, HostVerdict::kAllowed},
      {"LocalHost", true, HostVerdict::kAllowed},
      {"localhost.", true, HostVerdict::kAllowed},
      {"hub.example.net:443", true, HostVerdict::kAllowed},
      {"HUB.Example.NET.", true, HostVerdict::kAllowed},
      {"cams", true, HostVerdict::kAllowed},
      // DNS rebinding: any name of the attacker's that resolves to the hub.
      {"evil.example", true, HostVerdict::kForeign},
      {"evil.example:8080", true, HostVerdict::kForeign},
      {"localhost.evil.example", true, HostVerdict::kForeign},
      {"127.0.0.1.evil.example", true, HostVerdict::kForeign},
      {"hub.example.net.evil", true, HostVerdict::kForeign},
      {"cam", true, HostVerdict::kForeign},
      {"127.0.0.1@evil.example", true, HostVerdict::kForeign},
      {"0x7f000001", true, HostVerdict::kForeign},
      {"2130706433", true, HostVerdict::kForeign},
      {"127.1", true, HostVerdict::kForeign},
      {"::1", true, HostVerdict::kMissing},  // IPv6 without brackets: the port is unclear
      {"[::1", true, HostVerdict::kMissing},
      {"[not-v6]:80", true, HostVerdict::kForeign},
      {"127.0.0.1:", true, HostVerdict::kMissing},
      {"127.0.0.1:8o", true, HostVerdict::kMissing},
      {"127.0.0.1:123456", true, HostVerdict::kMissing},
      {":8080", true, HostVerdict::kMissing},
      {"", true, HostVerdict::kMissing},
      {std::nullopt, true, HostVerdict::kMissing},
      {std::nullopt, false, HostVerdict::kAllowed},  // HTTP/1.0 has no Host
      {"evil.example", false, HostVerdict::kForeign},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hub::check_host(c.host, c.http11, kNames), c.verdict)
        << (c.host ? std::string(*c.host) : "(none)") << (c.http11 ? " HTTP/1.1" : " HTTP/1.0");
}

TEST(WebAccess, WebSocketOriginsOfTheHubsOwnPageOnly) {
  const struct {
    std::optional<std::string_view> origin;
    std::string_view host;
    bool allowed;
  } cases[] = {
      {std::nullopt, "127.0.0.1:8080", true},  // players, curl: no browser page
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://localhost:8080", "localhost:8080", true},
      {"HTTP://LOCALHOST:8080", "localhost:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      // Behind a TLS proxy that passes the Host on, and one that rewrites it.
      {"https://hub.example.net", "hub.example.net", true},
      {"https://hub.example.net", "127.0.0.1:8080", true},
      {"http://cams:8080", "127.0.0.1:8080", true},
      // Another site, another port of this machine, another name of the hub: another page.
      {"http://evil.example.com", "127.0.0.1:8080", false},
      {"http://127.0.0.1:9999", "127.0.0.1:8080", false},
      {"http://localhost:8080", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
      {"http://hub.example.net.evil", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"file://", "127.0.0.1:8080", false},
      {"ws://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"", "127.0.0.1:8080", false},
      {"http://", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hub::origin_allowed(c.origin, c.host, kNames), c.allowed)
        << (c.origin ? std::string(*c.origin) : "(none)") << " to " << c.host;
}

TEST(WebAccess, HostNamesAsTheOptionTakesThem) {
  for (const char* name : {"hub", "hub.example.net", "hub.example.net.", "a-b.c9", "x1",
                           "xn--bcher-kva.example", "1.example"})
    EXPECT_TRUE(hub::valid_host_name(name)) << name;
  for (const std::string& name : std::vector<std::string>{
           "", ".", "hub..net", ".hub", "-hub", "hub-", "hub-.net", "hub_cams", "hub:8080", "[::1]",
           "10.0.0.5", "hub.123", "ho st", std::string(64, 'a'),
           std::string(127, 'a') + "." + std::string(127, 'b')})
    EXPECT_FALSE(hub::valid_host_name(name)) << name;
  EXPECT_TRUE(hub::valid_host_name(std::string(63, 'a') + ".net"));
}

// --on-event's receivers: HTTP or HTTPS to an IPv4 address or a host name, as JSON or as ntfy,
// or a Telegram chat; what the hub cannot send to is refused at start, saying why.
TEST(WebAccess, HookUrlsAsOnEventTakesThem) {
  using hub::HookForm;
  const struct {
    const char* text;
    HookForm form;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
  } taken[] = {
      {"http://127.0.0.1:8123/api/webhook/frame-hub", HookForm::kJson, false, "127.0.0.1", 8123,
       "/api/webhook/frame-hub"},
      {"http://hooks.example.net/x?camera=all&a=%20", HookForm::kJson, false, "hooks.example.net",
       80, "/x?camera=all&a=%20"},
      {"http://ha:65535", HookForm::kJson, false, "ha", 65535, "/"},
      {"http://10.0.0.5/", HookForm::kJson, false, "10.0.0.5", 80, "/"},
      {"HTTP://10.0.0.5/", HookForm::kJson, false, "10.0.0.5", 80, "/"},
      {"https://ha.example.net/api/webhook/x", HookForm::kJson, true, "ha.example.net", 443,
       "/api/webhook/x"},
      {"ntfy:https://ntfy.sh/yard-4711", HookForm::kNtfy, true, "ntfy.sh", 443, "/yard-4711"},
      {"ntfy:http://10.0.0.7:8090/gate", HookForm::kNtfy, false, "10.0.0.7", 8090, "/gate"},
      {"telegram:-1001234567", HookForm::kTelegram, false, "", 80, "/"},
      {"telegram:@yard_cams", HookForm::kTelegram, false, "", 80, "/"},
  };
  for (const auto& c : taken) {
    const hub::HookUrl url = hub::parse_hook_url(c.text);
    EXPECT_EQ(url.form, c.form) << c.text;
    EXPECT_EQ(url.tls, c.tls) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.target, c.target) << c.text;
    EXPECT_EQ(url.text, c.text);
  }
  // A bot's token goes into the target alone, never into the text the hub's lines show.
  hub::HookUrl bot = hub::parse_hook_url("telegram:42");
  hub::telegram_api(bot, "https://api.telegram.org", "123:AbC-d_e");
  EXPECT_EQ(bot.chat, "42");
  EXPECT_TRUE(bot.tls);
  EXPECT_EQ(bot.host, "api.telegram.org");
  EXPECT_EQ(bot.target, "/bot123:AbC-d_e/sendPhoto");
  EXPECT_EQ(bot.text, "telegram:42");
  for (const auto& [api, token] : std::vector<std::pair<std::string, std::string>>{
           {"https://api.telegram.org/x", "123:abc"},
           {"api.telegram.org", "123:abc"},
           {"https://api.telegram.org", "no-colon"},
           {"https://api.telegram.org", "123:abc/../x"},
           {"https://api.telegram.org", "123:abc\r\nX: 1"}}) {
    hub::HookUrl url = hub::parse_hook_url("telegram:42");
    EXPECT_THROW(hub::telegram_api(url, api, token), tool::UsageError) << api << " " << token;
  }
  const struct {
    const char* text;
    const char* why;
  } refused[] = {
      {"ftp://127.0.0.1/", "not an http[s]://HOST[:PORT]/PATH URL"},
      {"ntfy:ftp://127.0.0.1/", "not an http[s]://HOST[:PORT]/PATH URL"},
      {"telegram:", "names no Telegram chat"},
      {"telegram:12a", "names no Telegram chat"},
      {"telegram:@a b", "names no Telegram chat"},
      {"http://", "no host"},
      {"http:///hook", "no host"},
      {"http://hub_cams/", "no host"},
      {"http://user:pass@127.0.0.1/", "carries a user name"},
      {"http://[::1]:8080/", "IPv6"},
      {"http://127.0.0.1:/", "no port from 1 to 65535"},
      {"http://127.0.0.1:0/", "no port from 1 to 65535"},
      {"http://127.0.0.1:65536/", "no port from 1 to 65535"},
      {"http://127.0.0.1:99999999999/", "no port from 1 to 65535"},
      {"http://127.0.0.1:80x/", "no port from 1 to 65535"},
      {"http://127.0.0.1/a b", "a space, a '#'"},
      {"http://127.0.0.1/a#b", "a space, a '#'"},
      {"http://127.0.0.1/a\r\nX-Evil: 1", "a space, a '#'"},
      {"http://127.0.0.1/caf\xc3\xa9", "outside printable ASCII"},
  };
  for (const auto& c : refused) {
    try {
      hub::parse_hook_url(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const tool::UsageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("--on-event: \"") + c.text + "\"", 0), 0u)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
}

std::string field(const hub::HookRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.fields)
    if (key == name) return value;
  return "<none>";
}

// Each receiver's form: JSON as it was given; ntfy the picture as the body with the words in the
// header and the token as a Bearer; Telegram a form whose boundary the picture does not hold,
// or a text message when there is no picture.
TEST(HookRequest, EachFormCarriesTheEventAsItsReceiverTakesIt) {
  const hub::AlertText text{"Motion: yard", "yard: motion at 2027-01-04 10:00:00 UTC, 12 %",
                            "yard-20270104T100000Z.jpg"};
  const std::string jpeg = std::string("\xff\xd8") + "--frame-hub-part" + "\xff\xd9";

  const auto json = hub::hook_request(hub::parse_hook_url("https://h/x?y=1"), "{\"type\":1}", text,
                                      jpeg, "token");
  EXPECT_EQ(json.method, "POST");
  EXPECT_EQ(json.target, "/x?y=1");
  EXPECT_EQ(json.body, "{\"type\":1}");
  EXPECT_EQ(field(json, "Content-Type"), "application/json");
  EXPECT_EQ(field(json, "Authorization"), "<none>");

  const auto ntfy =
      hub::hook_request(hub::parse_hook_url("ntfy:https://ntfy.sh/t"), "{}", text, jpeg, "tk_1");
  EXPECT_EQ(ntfy.method, "PUT");
  EXPECT_EQ(ntfy.target, "/t");
  EXPECT_EQ(ntfy.body, jpeg);
  EXPECT_EQ(field(ntfy, "Title"), text.title);
  EXPECT_EQ(field(ntfy, "Message"), text.message);
  EXPECT_EQ(field(ntfy, "Filename"), text.file_name);
  EXPECT_EQ(field(ntfy, "Authorization"), "Bearer tk_1");
  const auto ntfy_words =
      hub::hook_request(hub::parse_hook_url("ntfy:https://ntfy.sh/t"), "{}", text, "", "");
  EXPECT_EQ(ntfy_words.body, text.message);
  EXPECT_EQ(field(ntfy_words, "Filename"), "<none>");
  EXPECT_EQ(field(ntfy_words, "Authorization"), "<none>");

  hub::HookUrl bot = hub::parse_hook_url("telegram:-42");
  hub::telegram_api(bot, "https://api.telegram.org", "1:k");
  const auto photo = hub::hook_request(bot, "{}", text, jpeg, "");
  EXPECT_EQ(photo.target, "/bot1:k/sendPhoto");
  const std::string type = field(photo, "Content-Type");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  const std::string boundary = "--" + type.substr(type.find('=') + 1);
  EXPECT_EQ(jpeg.find(boundary), std::string::npos) << "the picture holds the boundary";
  EXPECT_EQ(
      photo.body.rfind(
          boundary + "\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n-42\r\n", 0),
      0u)
      << photo.body;
  EXPECT_NE(photo.body.find("name=\"caption\"\r\n\r\n" + text.title + "\n" + text.message + "\r\n"),
            std::string::npos);
  EXPECT_NE(photo.body.find("name=\"photo\"; filename=\"" + text.file_name +
                            "\"\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n" + boundary +
                            "--\r\n"),
            std::string::npos);
  const auto message = hub::hook_request(bot, "{}", text, "", "");
  EXPECT_EQ(message.target, "/bot1:k/sendMessage");
  EXPECT_EQ(
      message.body,
      "{\"chat_id\":\"-42\",\"text\":\"Motion: yard\\u000ayard: motion at 2027-01-04 10:00:00 UTC, "
      "12 %\"}");
}

TEST(BasicDecoder, AcceptsOnlyCanonicalStandardBase64) {
  const struct {
    const char* text;
    const char* decoded;  // null: refused
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YW5uOnMzY3JldA==", "ann:s3cret"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ", nullptr},    // padding left out
      {"YQ=", nullptr},   // short padding
      {"Y===", nullptr},  // padding for more than two bytes
      {"Y=Q=", nullptr},  // padding inside
      {"YQ==YQ==", nullptr},
      {"YR==", nullptr},  // bits under the padding that are not zero
      {"YWJ=", nullptr},
      {"-_-_", nullptr},  // the URL-safe alphabet
      {"YW Jj", nullptr},
      {"YWJj\n", nullptr},
      {" YWJj", nullptr},
      {"YW5u\r\nOnMz", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool ok = hub::decode_base64(c.text, out);
    EXPECT_EQ(ok, c.decoded != nullptr) << c.text;
    if (ok && c.decoded) {
      EXPECT_EQ(out, c.decoded) << c.text;
    }
  }
}

TEST(BasicDecoder, BothServersMatchTheSameTokens) {
  const hub::Credentials credentials{"viewer", "se:cret"};
  EXPECT_TRUE(credentials.match_basic("dmlld2VyOnNlOmNyZXQ="));     // viewer:se:cret
  EXPECT_FALSE(credentials.match_basic("dmlld2VyOnNlOmNyZXQ"));     // unpadded
  EXPECT_FALSE(credentials.match_basic("dmlld2VyOnNlOmNyZXQ=\n"));  // GLib's decoder took it
  EXPECT_FALSE(credentials.match_basic("dmlld2VyOnNlOmNyZXQ2"));    // viewer:se:cret6
  EXPECT_FALSE(credentials.match_basic("dmlld2Vy"));                // viewer
  EXPECT_FALSE(credentials.match_basic("OnNlOmNyZXQ="));            // :se:cret
}

TEST(Credentials, MatchOnlyTheSameUserAndPasswordWhateverTheirLengths) {
  const hub::Credentials credentials{"ann", "s3cret:x"};
  EXPECT_TRUE(credentials.match("ann", "s3cret:x"));
  for (const auto& [user, password] :
       std::vector<std::pair<std::string, std::string>>{{"ann", "s3cret:"},
                                                        {"ann", "s3cret:xx"},
                                                        {"an", "s3cret:x"},
                                                        {"ann ", "s3cret:x"},
                                                        {"", ""},
                                                        {"ann", ""},
                                                        {"s3cret:x", "ann"},
                                                        {"ann", std::string(1000, 's')}})
    EXPECT_FALSE(credentials.match(user, password)) << user << ":" << password;
}

using Answer = hub::LoginVerdict::Answer;
using std::chrono::seconds;

// What `attempt` answers, as text that a failed check prints whole: "401 3s", "429 1s", "200".
std::string answer_of(hub::LoginVerdict verdict) {
  const char* status = verdict.answer == Answer::kServe   ? "200"
                       : verdict.answer == Answer::kWrong ? "401"
                                                          : "429";
  return verdict.answer == Answer::kServe
             ? status
             : std::string(status) + " " + std::to_string(verdict.retry_after.count()) + "s";
}

// A guesser that tries again as soon as it is told: two free failures, then shut out for 1 s, 2 s,
// 4 s, 8 s and 8 s from then on; every request meanwhile is refused unchecked, with the seconds
// left, and counts for nothing.
TEST(LoginDelays, PastTwoFailuresAnAddressIsShutOutForLongerEachTimeUpToALimit) {
  hub::LoginDelays delays;
  auto now = hub::LoginDelays::Clock::time_point() + std::chrono::hours(1);
  const struct {
    seconds after;  // since the step before
    bool right;
    const char* answer;
  } steps[] = {
      {seconds(0), false, "401 0s"},
      {seconds(0), false, "401 0s"},
      {seconds(0), false, "401 1s"},
      {seconds(0), false, "429 1s"},
      {seconds(0), true, "429 1s"},  // not even the right one
      {seconds(1), false, "401 2s"},
      {seconds(1), false, "429 1s"},
      {seconds(1), false, "401 4s"},
      {seconds(4), false, "401 8s"},
      {seconds(7), false, "429 1s"},
      {seconds(1), false, "401 8s"},
      {seconds(8), false, "401 8s"},
      {seconds(8), true, "200"},
      // The right one started the address again.
      {seconds(0), false, "401 0s"},
      {seconds(0), false, "401 0s"},
      {seconds(0), false, "401 1s"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    now += steps[i].after;
    EXPECT_EQ(answer_of(delays.attempt("10.0.0.1", steps[i].right, now)), steps[i].answer)
        << "step " << i;
  }
  // Another address is not shut out by this one's failures.
  EXPECT_EQ(answer_of(delays.attempt("10.0.0.2", true, now)), "200");
  EXPECT_EQ(answer_of(delays.attempt("10.0.0.2", false, now)), "401 0s");
  // A part of a second left is said as a whole one.
  EXPECT_EQ(answer_of(delays.attempt("10.0.0.1", false, now + std::chrono::milliseconds(10))),
            "429 1s");
  // A long quiet starts an address again.
  now += hub::LoginDelays::kForget;
  EXPECT_EQ(answer_of(delays.attempt("10.0.0.1", false, now)), "401 0s");
}

// However many guesses come at once, an address gets its guesses checked no faster than one in
// kLongest: about 450 an hour.
TEST(LoginDelays, AFloodOfGuessesGetsOneCheckedInEachLongestWait) {
  hub::LoginDelays delays;
  const auto t0 = hub::LoginDelays::Clock::time_point() + std::chrono::hours(1);
  int checked = 0;
  for (auto now = t0; now < t0 + std::chrono::hours(1); now += std::chrono::milliseconds(100))
    for (int parallel = 0; parallel < 5; ++parallel)
      checked += delays.attempt("10.0.0.1", false, now).answer == Answer::kWrong;
  EXPECT_LE(checked, 3600 / 8 + 8);
  EXPECT_GE(checked, 3600 / 8);
}

TEST(LoginDelays, RemembersAtMostItsCapacityForgettingTheOldestFailure) {
  hub::LoginDelays delays(3);
  auto now = hub::LoginDelays::Clock::time_point() + std::chrono::hours(1);
  for (const char* address : {"a", "b", "c", "a"}) {
    delays.attempt(address, false, now);
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(answer_of(delays.attempt("d", false, now)), "401 0s");  // forgets b
  EXPECT_EQ(delays.addresses(), 3u);
  EXPECT_EQ(answer_of(delays.attempt("a", false, now)), "401 1s");  // a was kept: its third
  EXPECT_EQ(answer_of(delays.attempt("b", false, now)), "401 0s");  // b starts again
  EXPECT_EQ(delays.addresses(), 3u);
}

// One address holds at most its share of slots until its connections give the password; the
// others' slots and those of proven connections do not count against it.
TEST(ClientSlots, AnAddressHoldsAtMostItsShareUnprovenAndTheRestStayForOthers) {
  hub::ClientSlots slots(6, 2);
  std::vector<std::unique_ptr<hub::ClientSlots::Slot>> a;
  for (int i = 0; i < 2; ++i) a.push_back(slots.take("10.0.0.1"));
  EXPECT_NE(a[1], nullptr);
  EXPECT_EQ(slots.take("10.0.0.1"), nullptr);  // its share
  auto b = slots.take("10.0.0.2");
  EXPECT_NE(b, nullptr);
  a[0]->proven();
  a[0]->proven();  // once only
  a.push_back(slots.take("10.0.0.1"));
  EXPECT_NE(a.back(), nullptr);
  EXPECT_EQ(slots.take("10.0.0.1"), nullptr);
  // A slot given back unproven frees its place in the share.
  a.erase(a.begin() + 1);
  a.push_back(slots.take("10.0.0.1"));
  EXPECT_NE(a.back(), nullptr);
  // Slots counted against no address (none known) and the total still bound everything.
  auto c = slots.take(), d = slots.take();
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(slots.take(), nullptr);
  EXPECT_EQ(slots.taken(), 6);
  a.clear();
  b.reset();
  c.reset();
  d.reset();
  EXPECT_EQ(slots.taken(), 0);
  EXPECT_NE(slots.take("10.0.0.1"), nullptr);
}

TEST(Credentials, BasicCredentialsMatchOnlyTheRightUserAndPassword) {
  const hub::Credentials credentials{"ann", "s3cret:x"};
  const struct {
    const char* header;
    bool ok;
  } cases[] = {
      {"Basic YW5uOnMzY3JldDp4", true},    // ann:s3cret:x
      {"basic YW5uOnMzY3JldDp4", true},    // the scheme is case-insensitive
      {"Basic YW5uOnMzY3JldDp5", false},   // ann:s3cret:y
      {"Basic Ym9iOnMzY3JldDp4", false},   // bob:s3cret:x
      {"Basic YW5uOnMzY3JldA==", false},   // ann:s3cret
      {"Basic YW5u", false},               // no colon
      {"Basic YW5uOnMzY3JldDp4=", false},  // not base64
      {"Basic YW5u!nMzY3JldDp4", false},
      {"Bearer YW5uOnMzY3JldDp4", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::authorised(credentials, c.header), c.ok) << c.header;
  std::string decoded;
  ASSERT_TRUE(hub::decode_base64("YQ==", decoded));
  EXPECT_EQ(decoded, "a");
  ASSERT_TRUE(hub::decode_base64("YWI=", decoded));
  EXPECT_EQ(decoded, "ab");
  EXPECT_FALSE(hub::decode_base64("Y=Q=", decoded));
}

}  // namespace
