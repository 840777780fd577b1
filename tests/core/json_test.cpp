#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log_format.h"
#include "support/test_support.h"

namespace {

QByteArray nested(int depth, const QByteArray& inner = "1") {
  return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

// An object of `count` members "k0".."k<count-1>" with the values 0..count-1, and the
// key "k0" again at the end when `repeatFirst`.
QByteArray manyKeys(int count, bool repeatFirst = false) {
  QByteArray text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":" + QByteArray::number(i);
  if (repeatFirst) text += ",\"k0\":\"last\"";
  return text + "}";
}

}  // namespace

// What the bounded reader builds is what nlohmann's own parser builds: key order,
// integers and reals, repeated keys (first place, last value), in small objects and in
// objects large enough to be placed through the hash index.
TEST(JsonIntake, BuildsWhatNlohmannBuilds) {
  const QByteArray documents[] = {
      R"({"b":1,"a":2.0,"c":[true,null,"x",-5,18446744073709551615,1e3]})",
      R"({"k":1,"k":{"x":[1]},"j":2,"k":[3]})",
      R"([{"a":{"b":{"c":{}}}},[],{}])",
      R"("just text")",
      "  42  ",
      "\"\\u00e9t\\u00e9 \\ud83d\\ude00\"",
      manyKeys(15, true),
      manyKeys(16, true),
      manyKeys(2000, true),
      "[" + manyKeys(40) + "," + manyKeys(40, true) + "]",
      nested(64),
  };
  for (const QByteArray& text : documents) {
    const json::Intake intake = json::read(text);
    ASSERT_TRUE(intake.value) << text.left(80).toStdString();
    EXPECT_EQ(intake.refusal, json::Refusal::none);
    const Json expected = Json::parse(text.constData(), text.constData() + text.size());
    EXPECT_EQ(*intake.value, expected) << text.left(80).toStdString();
    EXPECT_EQ(intake.value->dump(), expected.dump()) << text.left(80).toStdString();
  }
  const json::Intake repeated = json::read(manyKeys(2000, true));
  EXPECT_EQ(repeated.value->size(), 2000u);
  EXPECT_EQ(repeated.value->begin().key(), "k0");
  EXPECT_EQ(repeated.value->front(), "last");
}

// A member nested far deeper than the call stack could walk (the depth limit lifted)
// is never copied while its object grows.
TEST(JsonIntake, MembersAreMovedNotCopiedAsObjectsGrow) {
  QByteArray text = "{\"deep\":" + nested(300000);
  for (int i = 0; i < 100; ++i) text += ",\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i);
  text += "}";
  json::Intake intake = json::read(text, json::Limits{.maxDepth = 1000000});
  ASSERT_TRUE(intake.value);
  EXPECT_EQ(intake.value->size(), 101u);
  EXPECT_TRUE(intake.value->front().is_array());
}

TEST(JsonIntake, RefusesMalformedAndOversizedDocuments) {
  const json::Limits small{.maxBytes = 1000, .maxDepth = 8, .maxValues = 50};
  struct Case {
    const char* what;
    QByteArray text;
    json::Limits limits;
    json::Refusal refusal;
    const char* reason;
  } cases[] = {
      {"empty", "", {}, json::Refusal::malformed, ""},
      {"cut short", R"({"a":[1,2)", {}, json::Refusal::malformed, ""},
      {"trailing text", R"({"a":1} x)", {}, json::Refusal::malformed, ""},
      {"comment", "{/* no */}", {}, json::Refusal::malformed, ""},
      {"bad UTF-8 in a string", "[\"\xff\"]", {}, json::Refusal::malformed, ""},
      {"65 levels", nested(65), {}, json::Refusal::tooDeep, "nested deeper than 64 levels"},
      {"16 MiB of [", QByteArray(16 * 1024 * 1024, '['), {}, json::Refusal::tooDeep, "nested deeper than 64 levels"},
      {"objects nested 11,000 deep", QByteArray(R"({"Status":{"PrintInfo":{"Status":)") + nested(11000) + "}}}", {},
       json::Refusal::tooDeep, "nested deeper than 64 levels"},
      {"over the size", QByteArray(1001, ' ') + "1", small, json::Refusal::tooLarge,
       "1002 bytes, over the limit of 1000"},
      {"9 levels", nested(9), small, json::Refusal::tooDeep, "nested deeper than 8 levels"},
      {"51 values", manyKeys(50), small, json::Refusal::tooManyValues, "more than 50 values"},
      {"51 values in lists", "[" + QByteArray("[],").repeated(49) + "[]]", small, json::Refusal::tooManyValues,
       "more than 50 values"},
  };
  for (const Case& c : cases) {
    const json::Intake intake = json::read(c.text, c.limits);
    EXPECT_FALSE(intake.value) << c.what;
    EXPECT_EQ(intake.refusal, c.refusal) << c.what;
    EXPECT_EQ(intake.reason, QString::fromUtf8(c.reason)) << c.what;
  }
  // At the limits themselves a document is read.
  EXPECT_TRUE(json::read(manyKeys(49), small).value);
  EXPECT_TRUE(json::read(nested(8), small).value);
  EXPECT_TRUE(json::read(QByteArray(999, ' ') + "1", small).value);
}

TEST(JsonIntake, ARefusedMessageIsOneWarnNamingItsSourceAndMalformedTextStaysQuiet) {
  LogCapture log;
  EXPECT_FALSE(json::tryParse(nested(100), QStringLiteral("Elegoo intake-test")));
  EXPECT_FALSE(json::tryParse("{not json", QStringLiteral("Elegoo intake-test")));
  EXPECT_TRUE(json::tryParse(R"({"ok":1})", QStringLiteral("Elegoo intake-test")));
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            QStringList{QStringLiteral("Elegoo intake-test message refused: nested deeper than 64 levels")});

  // A source that keeps sending them gets a few lines, then a count with the next one.
  for (int i = 0; i < 20; ++i) json::tryParse(nested(100), QStringLiteral("Moonraker flood-test"));
  EXPECT_EQ(log.count(QStringLiteral("Moonraker flood-test message refused")), 5);
}

TEST(JsonIntake, AssignMembersReplacesInPlaceAndAppendsInLinearTime) {
  Json target = Json::parse(R"({"a":1,"b":{"x":1},"c":3})");
  json::assignMembers(target, Json::parse(R"({"b":2,"d":4,"a":null})"));
  EXPECT_EQ(target.dump(), R"({"a":null,"b":2,"c":3,"d":4})");

  // Nested objects merged one level, as a printer's partial status is.
  Json tree = Json::parse(R"({"extruder":{"temperature":20.0,"target":210},"fans":1})");
  const auto mergeOneLevel = [](Json& held, const Json& given) {
    if (held.is_object() && given.is_object()) {
      json::assignMembers(held, given);
    } else {
      held = given;
    }
  };
  json::assignMembers(tree, Json::parse(R"({"extruder":{"temperature":215.5},"fans":{"a":1}})"), mergeOneLevel);
  EXPECT_EQ(tree.dump(), R"({"extruder":{"temperature":215.5,"target":210},"fans":{"a":1}})");

  // Large on both sides: the same members as a plain loop of `target[key] = value`.
  Json big = *json::read(manyKeys(2000)).value;
  const Json update = *json::read(R"({"k1999":-1,"k0":-2,"new":3,"k7":-4,"k2000":5})").value;
  Json expected = big;
  for (const auto& [key, value] : update.items()) expected[key] = value;
  json::assignMembers(big, update);
  EXPECT_EQ(big, expected);
  EXPECT_EQ(big.dump(), expected.dump());
  EXPECT_EQ(big.size(), 2002u);
}

TEST(JsonIntake, ValueCountStopsPastItsLimit) {
  const Json doc = Json::parse(R"({"a":[1,2,{"b":null}],"c":"x"})");
  EXPECT_EQ(json::valueCount(doc, 100), 7);
  for (const qint64 limit : {0, 1, 3, 6}) EXPECT_GT(json::valueCount(doc, limit), limit) << limit;
  EXPECT_EQ(json::valueCount(doc, 7), 7);
  EXPECT_EQ(json::valueCount(Json(5), 100), 1);
}

// Values built without the intake's limits (from code, or an unbounded parse) are
// written without recursing once per level.
TEST(LogFormat, DeepValuesAreWrittenWithoutRecursion) {
  const QByteArray deep = nested(200000);
  const Json value = Json::parse(deep.constData(), deep.constData() + deep.size());
  const QString text = logfmt::value(value);
  EXPECT_EQ(text.size(), deep.size());
  EXPECT_TRUE(text.startsWith(QStringLiteral("[[[[")));

  const Json mixed = Json::parse(R"({"a":[{"b":[]},{},[[1,"x"]]],"c":{"d":{"e":2.0}}})");
  EXPECT_EQ(logfmt::value(mixed), QStringLiteral("{a: [{b: []}, {}, [[1, x]]], c: {d: {e: 2.0}}}"));
  EXPECT_EQ(logfmt::value(Json::array()), QStringLiteral("[]"));
  EXPECT_EQ(logfmt::value(Json::object()), QStringLiteral("{}"));
}
