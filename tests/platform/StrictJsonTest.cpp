// The strict JSON reader: what each kind of field accepts and refuses.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/StrictJson.h"

namespace {

struct ReadError : std::runtime_error {
  explicit ReadError(const std::string& m) : std::runtime_error(m) {}
};
using R = plat::StrictJson<ReadError>;
using Json = nlohmann::json;

enum class Kind { String, Integer, Number, Bool, Array };

// Reads field "v" of the object as the kind; the text of the value read, or
// "throws", or "absent" for an optional read of a missing value.
std::string readAs(Kind kind, const Json& obj, bool optional) {
  try {
    switch (kind) {
      case Kind::String:
        if (optional) return R::optString(obj, "v").value_or("absent");
        return R::string(obj, "v");
      case Kind::Integer:
        if (optional) {
          auto v = R::optInteger(obj, "v");
          return v ? std::to_string(*v) : "absent";
        }
        return std::to_string(R::integer(obj, "v"));
      case Kind::Number:
        if (optional) {
          auto v = R::optNumber(obj, "v");
          return v ? Json(*v).dump() : "absent";
        }
        return Json(R::number(obj, "v")).dump();
      case Kind::Bool:
        if (optional) {
          auto v = R::optBool(obj, "v");
          return v ? (*v ? "true" : "false") : "absent";
        }
        return R::boolean(obj, "v") ? "true" : "false";
      case Kind::Array:
        return R::array(obj, "v").dump();
    }
  } catch (const ReadError&) {
    return "throws";
  }
  return "?";
}

}  // namespace

TEST(StrictJson, FieldsAreReadWithoutCoercion) {
  struct Case {
    const char* object;
    Kind kind;
    const char* required;  // what a required read gives
    const char* optional;  // what an optional read gives
  };
  const Case cases[] = {
      {R"({"v":"x"})", Kind::String, "x", "x"},
      {R"({"v":3})", Kind::String, "throws", "throws"},
      {R"({})", Kind::String, "throws", "absent"},
      {R"({"v":null})", Kind::String, "throws", "absent"},  // null counts as missing
      {R"({"v":-7})", Kind::Integer, "-7", "-7"},
      {R"({"v":3.0})", Kind::Integer, "3", "3"},  // an integral float is that integer
      {R"({"v":3.5})", Kind::Integer, "throws", "throws"},
      {R"({"v":"3"})", Kind::Integer, "throws", "throws"},
      {R"({"v":true})", Kind::Integer, "throws", "throws"},
      {R"({"v":9223372036854775807})", Kind::Integer, "9223372036854775807", "9223372036854775807"},
      {R"({"v":9223372036854775808})", Kind::Integer, "throws", "throws"},  // past int64
      {R"({"v":-9223372036854775808})", Kind::Integer, "-9223372036854775808", "-9223372036854775808"},
      {R"({"v":1e300})", Kind::Integer, "throws", "throws"},
      {R"({"v":1.5})", Kind::Number, "1.5", "1.5"},
      {R"({"v":2})", Kind::Number, "2.0", "2.0"},
      {R"({"v":"1.5"})", Kind::Number, "throws", "throws"},
      {R"({"v":false})", Kind::Bool, "false", "false"},
      {R"({"v":0})", Kind::Bool, "throws", "throws"},
      {R"({"v":"true"})", Kind::Bool, "throws", "throws"},
      {R"({"v":[1,"a"]})", Kind::Array, "[1,\"a\"]", nullptr},
      {R"({"v":{}})", Kind::Array, "throws", nullptr},
  };
  for (const auto& c : cases) {
    const Json obj = Json::parse(c.object);
    EXPECT_EQ(readAs(c.kind, obj, false), c.required) << c.object;
    if (c.optional) {
      EXPECT_EQ(readAs(c.kind, obj, true), c.optional) << c.object;
    }
  }
}

TEST(StrictJson, ErrorsNameTheKeyAndObjectsAreRequired) {
  try {
    R::string(Json::parse(R"({"title":1})"), "title");
    FAIL() << "no error";
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("\"title\""), std::string::npos) << e.what();
  }
  EXPECT_THROW(R::requireObject(Json::array()), ReadError);
  EXPECT_THROW(R::requireObject(Json("x")), ReadError);
  EXPECT_NO_THROW(R::requireObject(Json::object()));
  // Unknown keys are left alone; a key of another object is not seen.
  EXPECT_EQ(R::find(Json::parse(R"({"a":{"v":1}})"), "v"), nullptr);
}

// A text is parsed only when it nests no deeper than the record can: a deeper
// one is refused before the parser sees it (a file of millions of '[' would
// otherwise take seconds and gigabytes to build), whatever brackets its
// strings hold.
TEST(StrictJson, TextsNestedDeeperThanTheRecordAreRefusedUnparsed) {
  struct Case {
    std::string text;
    int depth;  // the deepest it may nest
    const char* want;  // "ok", "deep" or "bad"
  };
  const Case cases[] = {
      {R"({"a":{"b":1}})", 2, "ok"},
      {R"({"a":{"b":[1]}})", 2, "deep"},
      {R"([[[]]])", 3, "ok"},
      {R"([[[[]]]])", 3, "deep"},
      {R"({"[[[[{{{{":"]]]]\"[[[["})", 1, "ok"},  // brackets inside strings, an escaped quote
      {R"("\\" [[")", 0, "deep"},  // an escaped backslash: the quote after it ends the string
      {"7", 0, "ok"},
      {"[]", 0, "deep"},
      {std::string(4u << 20, '['), 8, "deep"},
      {std::string(3, '[') + std::string(3, ']'), 8, "ok"},
      {"[1,", 8, "bad"},
      {"]]]][[[[", 8, "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string got = "ok";
    try {
      R::parse(c.text, c.depth);
    } catch (const ReadError& e) {
      got = std::string(e.what()).find("nested deeper") != std::string::npos ? "deep" : "bad";
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(plat::jsonNestsWithin(c.text, c.depth), std::string(c.want) != "deep");
  }
}
