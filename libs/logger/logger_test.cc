/*
 * Tests the logger by driving handlers directly into a StringWriter that keeps every byte and
 * counts Write calls. Records carry a fixed instant and the suite fixes the time zone, so the time
 * texts in the expectations are deterministic. The cases cover level names, the console (pretty)
 * form, value formatting, the JSON and text forms, request loggers, handler selection by options,
 * and context attributes. The last test changes process-wide state through SetDefault, so it
 * relies on running after the others.
 */
#include "libs/logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "libs/logger/context_handler.h"
#include "libs/logger/json_handler.h"

namespace logger {
namespace {

using std::chrono::system_clock;

class StringWriter final : public Writer {
 public:
  // The write count lets tests check that each record becomes exactly one Write call, and that
  // filtered records make none.
  base::Error Write(std::string_view bytes) override {
    data += bytes;
    ++writes;
    return base::Error();
  }
  std::string data;
  int writes = 0;
};

// 2026-03-04 05:06:07.089 UTC, shown in a fixed zone two hours east of UTC.
system_clock::time_point FixedTime() {
  return system_clock::time_point(std::chrono::seconds(1772600767)) + std::chrono::milliseconds(89);
}

class LoggerTest : public ::testing::Test {
 protected:
  // POSIX TZ strings count offsets west of UTC as positive, so "XYZ-2" means two hours east. tzset
  // makes the C library read the change before any time is formatted. Every "07:06:07" and
  // "+02:00" below depends on this setting.
  static void SetUpTestSuite() {
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }
  Record MakeRecord(Level level, std::string msg, std::vector<Attr> attrs) {
    Record r;
    r.time = FixedTime();
    r.level = level;
    r.message = std::move(msg);
    r.attrs = std::move(attrs);
    return r;
  }
  // The handler accepts debug and above, so every test level is printed. Bound attributes are
  // added before the group, and the helper expects exactly one write per record.
  std::string Pretty(const Record& r, std::vector<InlineKey> keys = EntryPointKeys(),
                     std::vector<Attr> bound = {}, std::string group = "") {
    auto w = std::make_shared<StringWriter>();
    std::shared_ptr<const Handler> h = NewPrettyHandler(w, Level::kDebug, false, std::move(keys));
    if (!bound.empty()) h = h->WithAttrs(std::move(bound));
    if (!group.empty()) h = h->WithGroup(group);
    EXPECT_FALSE(h->Handle(base::Background(), r));
    EXPECT_EQ(w->writes, 1);
    return w->data;
  }
  static std::vector<InlineKey> EntryPointKeys() {
    // "handler" prints in brackets before the message, and "error" prints highlighted after it, as
    // the next test shows.
    return {{"handler", InlineBracket}, {"error", InlineError}};
  }
};

TEST_F(LoggerTest, ParseLogLevel) {
  struct Case {
    const char* text;
    Level want;
  };
  // Unknown names, and the empty text, all fall back to info, as the parser promises.
  const Case cases[] = {
      {"debug", Level::kDebug},  {" DEBUG\t", Level::kDebug}, {"info", Level::kInfo},
      {"WARNING", Level::kWarn}, {"warn", Level::kWarn},      {"  Warn ", Level::kWarn},
      {"error", Level::kError},  {"trace", Level::kInfo},     {"fatal", Level::kInfo},
      {"", Level::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLogLevel(c.text), c.want) << '"' << c.text << '"';
}

TEST_F(LoggerTest, LevelString) {
  EXPECT_EQ(LevelString(Level::kDebug), "DEBUG");
  // Offsets count from the named level below: -6 - (-4) = -2, and for the last case 12 - 8 = 4.
  EXPECT_EQ(LevelString(static_cast<Level>(-6)), "DEBUG-2");
  EXPECT_EQ(LevelString(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelString(Level::kWarn), "WARN");
  EXPECT_EQ(LevelString(static_cast<Level>(12)), "ERROR+4");
}

TEST_F(LoggerTest, PrettyInlineKeysOfTheEntryPoint) {
  // Both attributes here are inline keys, so the dimmed list of other attributes is absent
  // altogether.
  EXPECT_EQ(Pretty(MakeRecord(Level::kInfo, "Request handled",
                              {{"handler", "dashboards"}, {"error", base::New("boom")}})),
            "07:06:07 \x1b[32mINFO \x1b[0m [dashboards] Request handled "
            "\x1b[31merror=boom\x1b[0m\n");
  // Empty inline values print nothing at all.
  EXPECT_EQ(Pretty(MakeRecord(Level::kInfo, "m", {{"handler", ""}, {"error", ""}})),
            "07:06:07 \x1b[32mINFO \x1b[0m m\n");
  // The later of two attributes with the same inline key wins.
  EXPECT_EQ(Pretty(MakeRecord(Level::kInfo, "m", {{"handler", "a"}, {"handler", "b"}})),
            "07:06:07 \x1b[32mINFO \x1b[0m [b] m\n");
  // Inline prefix style, and the extras in their order.
  EXPECT_EQ(Pretty(MakeRecord(Level::kWarn, "", {{"n", 3}, {"id", "x"}, {"ok", true}}),
                   {{"id", InlinePrefix}}),
            "07:06:07 \x1b[33mWARN \x1b[0m id=x  \x1b[2mn=3 ok=true\x1b[0m\n");
}

TEST_F(LoggerTest, PrettyLevelLabels) {
  struct Case {
    int level;
    const char* label;
  };
  const Case cases[] = {{12, "\x1b[31mERROR\x1b[0m"}, {8, "\x1b[31mERROR\x1b[0m"},
                        {7, "\x1b[33mWARN \x1b[0m"},  {4, "\x1b[33mWARN \x1b[0m"},
                        {3, "\x1b[32mINFO \x1b[0m"},  {0, "\x1b[32mINFO \x1b[0m"},
                        {-1, "\x1b[34mDEBUG\x1b[0m"}, {-8, "\x1b[34mDEBUG\x1b[0m"}};
  // Levels between names take the label of the named level below (3 is INFO, 7 is WARN, -1 is
  // DEBUG). Every label is 14 bytes long, so messages line up.
  for (const Case& c : cases) {
    std::string line = Pretty(MakeRecord(static_cast<Level>(c.level), "m", {}));
    EXPECT_EQ(line, std::string("07:06:07 ") + c.label + " m\n") << c.level;
    EXPECT_EQ(std::string_view(c.label).size(), 14u);
  }
}

TEST_F(LoggerTest, PrettyGroupsPrefixKeys) {
  // Under a group, "error" becomes "g.error" and is no inline key; bound attributes take the
  // group path current when the record is written.
  EXPECT_EQ(Pretty(MakeRecord(Level::kInfo, "m", {{"error", "boom"}}), EntryPointKeys(),
                   {{"component", "server"}}, "g"),
            "07:06:07 \x1b[32mINFO \x1b[0m m \x1b[2mg.component=server g.error=boom\x1b[0m\n");

  auto w = std::make_shared<StringWriter>();
  std::shared_ptr<const Handler> h = NewPrettyHandler(w, Level::kInfo, false, {});
  // Nested groups join with dots, so k under a then b prints as a.b.k.
  h = h->WithGroup("a")->WithGroup("b");
  ASSERT_FALSE(h->Handle(base::Background(), MakeRecord(Level::kInfo, "m", {{"k", 1}})));
  EXPECT_EQ(w->data, "07:06:07 \x1b[32mINFO \x1b[0m m \x1b[2ma.b.k=1\x1b[0m\n");
}

TEST_F(LoggerTest, PrettyValueForms) {
  // In value form an empty group prints as "[]", whereas the JSON handler drops an empty group
  // entirely.
  EXPECT_EQ(FormatLogValue(Value::Group({})), "[]");
  EXPECT_EQ(FormatLogValue(Value::Group({{"a", 1}, Group("b", {{"c", "x y"}})})),
            "[a=1 b=[c=x y]]");
  EXPECT_EQ(FormatLogValue(1.5), "1.5");
  // Large doubles switch to exponent form, and the largest uint64_t prints in full without turning
  // negative.
  EXPECT_EQ(FormatLogValue(1e21), "1e+21");
  EXPECT_EQ(FormatLogValue(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatLogValue(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(FormatLogValue(Value()), "<nil>");
  EXPECT_EQ(FormatLogValue(Value::Strings({"read", "write"})), "[read write]");
  EXPECT_EQ(FormatLogValue(FixedTime()), "2026-03-04 07:06:07.089 +0200 XYZ");
}

TEST_F(LoggerTest, PrettyEscapesControlCharacters) {
  EXPECT_EQ(FormatLogValue("a\r\nb\x1b[31m\x01\x7f\tc"), "a\\r\\nb\\x1b[31m\\x01\\x7f\\tc");
  EXPECT_EQ(FormatLogValue("\xc2\x9b"
                           "2J é"),
            "\\u009b2J é");
  EXPECT_EQ(FormatLogValue(base::New("line1\nline2")), "line1\\nline2");
  std::string line = Pretty(MakeRecord(Level::kInfo, "m", {{"handler", "x\ny"}, {"path", "/a\r"}}));
  EXPECT_EQ(line, "07:06:07 \x1b[32mINFO \x1b[0m [x\\ny] m \x1b[2mpath=/a\\r\x1b[0m\n");
}

TEST_F(LoggerTest, PrettyDepthLimit) {
  // Each pass wraps the previous value in one more group, so the leaf ends up at depth `groups`.
  auto nest = [](int groups) {
    Value v = "leaf";
    for (int i = 0; i < groups; ++i) v = Value::Group({{"g", v}});
    return v;
  };
  // The leaf of 100 nested groups is at depth 100 and still prints.
  std::string at100 = FormatLogValue(nest(100));
  EXPECT_NE(at100.find("g=leaf"), std::string::npos);
  EXPECT_EQ(at100.find("<max"), std::string::npos);
  // One more group puts it past the limit; the marker stands in its place.
  std::string at101 = FormatLogValue(nest(101));
  EXPECT_EQ(at101.find("leaf"), std::string::npos);
  EXPECT_NE(at101.find("g=<max format depth reached>]"), std::string::npos);
}

TEST_F(LoggerTest, PrettySourceAndLevel) {
  auto w = std::make_shared<StringWriter>();
  // The handler is at warn level with source turned on. Only the tail of the line is checked,
  // because the source shows the file base name and the line taken from r.source.
  auto h = NewPrettyHandler(w, Level::kWarn, true, {});
  EXPECT_FALSE(h->Enabled(base::Background(), Level::kInfo));
  EXPECT_TRUE(h->Enabled(base::Background(), Level::kWarn));
  Record r = MakeRecord(Level::kWarn, "m", {});
  r.source = SourceLocation::current();
  ASSERT_FALSE(h->Handle(base::Background(), r));
  std::string want = "source=logger_test.cc:" + std::to_string(r.source->line()) + "\x1b[0m\n";
  EXPECT_TRUE(w->data.ends_with(want)) << w->data;
}

struct Valuer final : LogValuer {
  // Resolving this value replaces it with a group, so the stored object's own contents never reach
  // the output.
  Value LogValue() const override { return Value::Group({{"secret", "[REDACTED]"}}); }
};

TEST_F(LoggerTest, ValuesResolve) {
  Value v = Value::Valuer(std::make_shared<Valuer>());
  EXPECT_EQ(FormatLogValue(v), "[secret=[REDACTED]]");

  struct Loop final : LogValuer {
    Value LogValue() const override { return Value::Valuer(std::make_shared<Loop>()); }
  };
  // Resolve stops a valuer that keeps returning valuers, and yields an error value instead of
  // looping forever.
  Value loop = Value::Valuer(std::make_shared<Loop>()).Resolve();
  ASSERT_EQ(loop.kind(), Value::Kind::kError);
  EXPECT_EQ(loop.error().Message(), "LogValue called too many times");
}

TEST_F(LoggerTest, JSONLines) {
  auto w = std::make_shared<StringWriter>();
  auto h = NewJSONHandler(w, Level::kInfo, false);
  ASSERT_FALSE(h->Handle(base::Background(), MakeRecord(Level::kWarn, "say \"hi\"\n",
                                                        {{"n", -3},
                                                         {"f", 0.5},
                                                         {"tiny", 1e-7},
                                                         {"big", 1e21},
                                                         {"ok", false},
                                                         {"d", std::chrono::milliseconds(2)},
                                                         {"err", base::New("bad <thing> & co")},
                                                         {"nil", Value()},
                                                         {"at", FixedTime()},
                                                         {"ctl", std::string("\x01\xff\u2028")},
                                                         {"list", Value::Strings({"a"})},
                                                         Group("empty", {}),
                                                         Group("", {{"inlined", 1}}),
                                                         Group("g", {{"x", "y"}})})));
  EXPECT_EQ(w->data,
            "{\"time\":\"2026-03-04T07:06:07.089+02:00\",\"level\":\"WARN\","
            "\"msg\":\"say \\\"hi\\\"\\n\",\"n\":-3,\"f\":0.5,\"tiny\":1e-7,\"big\":1e+21,"
            "\"ok\":false,\"d\":2000000,\"err\":\"bad <thing> & co\",\"nil\":null,"
            "\"at\":\"2026-03-04T07:06:07.089+02:00\",\"ctl\":\"\\u0001\\ufffd\\u2028\","
            "\"list\":[\"a\"],\"inlined\":1,\"g\":{\"x\":\"y\"}}\n");
}

TEST_F(LoggerTest, JSONBoundAttributesAndGroups) {
  auto w = std::make_shared<StringWriter>();
  std::shared_ptr<const Handler> h = NewJSONHandler(w, Level::kInfo, false);
  // component is bound before any group, so it stays at top level, while id sits inside req. The
  // inner object appears only when the record has attributes, which is why the second line has req
  // with id alone.
  h = h->WithAttrs({{"component", "config"}})->WithGroup("req")->WithAttrs({{"id", 7}});
  h = h->WithGroup("inner");
  ASSERT_FALSE(h->Handle(base::Background(), MakeRecord(Level::kInfo, "m", {{"k", "v"}})));
  ASSERT_FALSE(h->Handle(base::Background(), MakeRecord(Level::kInfo, "m", {})));
  EXPECT_EQ(w->data,
            "{\"time\":\"2026-03-04T07:06:07.089+02:00\",\"level\":\"INFO\",\"msg\":\"m\","
            "\"component\":\"config\",\"req\":{\"id\":7,\"inner\":{\"k\":\"v\"}}}\n"
            "{\"time\":\"2026-03-04T07:06:07.089+02:00\",\"level\":\"INFO\",\"msg\":\"m\","
            "\"component\":\"config\",\"req\":{\"id\":7}}\n");
}

TEST_F(LoggerTest, TextForm) {
  auto w = std::make_shared<StringWriter>();
  std::shared_ptr<const Handler> h = NewTextHandler(w, Level::kInfo);
  h = h->WithAttrs({{"component", "config"}});
  // The text form flattens nested groups into dotted keys and prints an empty string as "".
  ASSERT_FALSE(h->Handle(
      base::Background(),
      MakeRecord(Level::kInfo, "Configuration loaded",
                 {Group("config", {Group("s", {{"uri", "bolt://x:1"}, {"pw", "[REDACTED]"}}),
                                   {"tools", Value::Any("map[a:{Enabled:true}]", "{}")},
                                   {"e", ""}})})));
  EXPECT_EQ(w->data,
            "INFO Configuration loaded component=config config.s.uri=bolt://x:1 "
            "config.s.pw=[REDACTED] config.tools=map[a:{Enabled:true}] config.e=\"\"\n");
  w->data.clear();
  // An error text with spaces or quotes is quoted as a whole, and its inner quotes are
  // backslash-escaped.
  ASSERT_FALSE(h->Handle(base::Background(),
                         MakeRecord(Level::kError, "m", {{"error", base::New("a b=\"c\"")}})));
  EXPECT_EQ(w->data, "ERROR m component=config error=\"a b=\\\"c\\\"\"\n");
}

TEST_F(LoggerTest, RequestLoggers) {
  base::Context bg = base::Background();
  // Both a context without a logger and one carrying an empty logger resolve to the current
  // default.
  EXPECT_EQ(FromContext(bg).handler(), Default().handler());
  EXPECT_EQ(FromContext(WithLogger(bg, Logger())).handler(), Default().handler());

  auto w = std::make_shared<StringWriter>();
  Logger l = MakeLoggerTo(w, Level::kInfo, false, {});
  base::Context ctx = WithLogger(bg, l);
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(FromContext(ctx).handler(), l.handler());
  // The cancelable child finds the logger stored in its parent.
  EXPECT_EQ(FromContext(child).handler(), l.handler());
  // Cancels the child context, since the test no longer needs it.
  cancel();
}

TEST_F(LoggerTest, ContextAttributesReachEarlierLoggers) {
  static const base::ContextKey<std::string> kUser;
  auto w = std::make_shared<StringWriter>();
  // Built before the registration, like the process logger.
  Logger l = MakeLoggerTo(w, Level::kInfo, false,
                          {WithPrettyFormat(), WithInlineKeys({{"handler", InlineBracket}})});
  // The functions are registered after the logger was built, yet still apply, because the context
  // handler runs them when each record is handled.
  RegisterContextAttrFuncs({nullptr, [](const base::Context& ctx) {
                              std::vector<Attr> attrs;
                              if (const std::string* u = ctx.Value(kUser))
                                attrs.push_back({"user", *u});
                              return attrs;
                            }});
  base::Context ctx = base::WithValue(base::Background(), kUser, std::string("alice"));
  l.InfoContext(ctx, "one", {{"handler", "h"}});
  // Info uses the background context, which has no user, so "two" gets no user attribute.
  l.Info("two");
  // Registering an empty list removes the earlier function, so "three" has no user even though its
  // context has one.
  RegisterContextAttrFuncs({});
  l.InfoContext(ctx, "three");
  ASSERT_EQ(w->writes, 3);
  EXPECT_NE(w->data.find("[h] one \x1b[2muser=alice\x1b[0m\n"), std::string::npos) << w->data;
  EXPECT_NE(w->data.find("\x1b[0m two\n"), std::string::npos);
  EXPECT_NE(w->data.find("\x1b[0m three\n"), std::string::npos);
}

TEST_F(LoggerTest, OptionsChooseTheHandler) {
  auto w = std::make_shared<StringWriter>();
  // The JSON handler ignores inline keys, so x prints as an ordinary attribute. Info is below the
  // warn level, so "dropped" makes no write.
  Logger json = MakeLoggerTo(w, Level::kWarn, false, {WithInlineKeys({{"x", InlineError}})});
  json.Info("dropped");
  json.Warn("kept", {{"x", 1}});
  EXPECT_TRUE(w->data.starts_with("{\"time\":")) << w->data;
  EXPECT_TRUE(w->data.ends_with("\"level\":\"WARN\",\"msg\":\"kept\",\"x\":1}\n")) << w->data;

  // The later WithInlineKeys replaces the earlier list.
  w->data.clear();
  Logger pretty = MakeLoggerTo(w, Level::kInfo, false,
                               {WithPrettyFormat(), WithInlineKeys({{"a", InlineBracket}}),
                                WithInlineKeys({{"b", InlineBracket}})});
  // Only b is inline, because the later list replaced the earlier one. a joins the dimmed list
  // after the bound component.
  Named(pretty, "server").Info("m", {{"a", 1}, {"b", 2}});
  EXPECT_TRUE(w->data.ends_with(" [2] m \x1b[2mcomponent=server a=1\x1b[0m\n")) << w->data;
}

// Runs last in this binary's order of definition: it installs a process logger.
TEST_F(LoggerTest, InstallingRedirectsThePlainOutput) {
  // `before` derives from the plain default, so its handler stays the key=value text handler even
  // after the installation.
  Logger before = Named(Default(), "config");
  auto w = std::make_shared<StringWriter>();
  // From here the plain output feeds the JSON logger. The text line, including its level word,
  // becomes the msg of one info record.
  SetDefault(MakeLoggerTo(w, Level::kInfo, false, {}));
  before.Info("Configuration loaded", {Group("config", {{"uri", "bolt://h:1"}})});
  LogPlainLine("http: TLS handshake error\n");
  // The plain text handler is at info level, so this debug record makes no line, which leaves the
  // count at two.
  before.Debug("below the plain logger's level");
  EXPECT_EQ(w->writes, 2);
  EXPECT_NE(w->data.find("\"level\":\"INFO\",\"msg\":\"INFO Configuration loaded "
                         "component=config config.uri=bolt://h:1\"}\n"),
            std::string::npos)
      << w->data;
  EXPECT_NE(w->data.find("\"msg\":\"http: TLS handshake error\"}\n"), std::string::npos);

  // Above info, the redirected lines are dropped.
  auto quiet = std::make_shared<StringWriter>();
  // The new install replaces the redirect target. before.Error still passes the plain handler, but
  // it arrives as an info record, which the error-level handler drops. Default() now returns the
  // quiet logger, so the direct error is written.
  SetDefault(MakeLoggerTo(quiet, Level::kError, false, {}));
  before.Error("redirected at info level");
  EXPECT_EQ(quiet->writes, 0);
  Default().Error("direct");
  EXPECT_EQ(quiet->writes, 1);
}

}  // namespace
}  // namespace logger
