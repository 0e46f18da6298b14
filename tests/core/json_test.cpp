/*
 * Checks the exact text the JSON writer produces and the values, kinds and error messages the
 * reader gives back. Writer tests format single doubles and strings or build a value member by
 * member and dump it; reader tests parse text and then look at it through typed access. Refusals
 * arrive as `ParseError`, whose message carries a line and a column, so wording and position
 * counting are both fixed here. The last test joins the two halves by parsing a text and dumping
 * it to the same bytes.
 */
#include "json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace json = tolvo::json;

namespace {

TEST(JsonWriter, FloatForms) {
    struct Case {
        double x;
        const char* text;
    };
    // Whole numbers keep `.0`, so the text still reads as a float. Plain digits are used for
    // 0.00001 and for 9999999999999998.0, the last double below 1e16; 1e16 and 1e-7 take an
    // exponent. Only as many digits are written as the value needs: 0.1 + 0.2 takes 17, because
    // 0.3 would read back as a different double.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.5, "0.5"},
        {2.5, "2.5"},
        {3.0, "3.0"},
        {0.00004, "0.00004"},
        {1e-5, "0.00001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.25e20, "1.25e20"},
        {-1e-7, "-1e-7"},
        {-12.75, "-12.75"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::format_double(c.x), c.text) << c.text;
        // Infinity and NaN are written as `null`, which holds no number to read back, so they skip
        // the round trip.
        if (std::isfinite(c.x)) {
            // Every form reads back as the same double.
            EXPECT_EQ(json::parse(c.text).as_double(), c.x) << c.text;
        }
    }
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        // A `std::string` keeps its length, which the case with a zero byte needs; a plain C
        // string would end at that byte.
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"em \xE2\x80\x94 dash", "\"em \xE2\x80\x94 dash\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        // Invalid UTF-8 never reaches the output: each bad byte becomes U+FFFD.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out);
}

TEST(JsonWriter, PrettyAndCompactLayout) {
    json::Value v = json::Value::object();
    v.set("id", "x");
    v.set("n", 3);
    v.set("neg", -4);
    v.set("empty", json::Value::array());
    v.set("list", json::Value::strings({"a", "b"}));
    json::Value inner = json::Value::object();
    inner.set("k", 0.0);
    v.set("obj", inner);
    json::Value turns = json::Value::array();
    // `inner` was already given to `set` above and is used again here, so neither call may empty
    // or change it.
    turns.push(inner);
    v.set("turns", turns);
    v.set("none", nullptr);
    v.set("eo", json::Value::object());

    // Members come out in the order they were set. Empty arrays and objects stay closed on one
    // line, and the text ends without a newline.
    EXPECT_EQ(json::dump(v, json::Style::Pretty),
              "{\n"
              "  \"id\": \"x\",\n"
              "  \"n\": 3,\n"
              "  \"neg\": -4,\n"
              "  \"empty\": [],\n"
              "  \"list\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"obj\": {\n"
              "    \"k\": 0.0\n"
              "  },\n"
              "  \"turns\": [\n"
              "    {\n"
              "      \"k\": 0.0\n"
              "    }\n"
              "  ],\n"
              "  \"none\": null,\n"
              "  \"eo\": {}\n"
              "}");
    EXPECT_EQ(json::dump(v, json::Style::Compact),
              R"({"id":"x","n":3,"neg":-4,"empty":[],"list":["a","b"],"obj":{"k":0.0},)"
              R"("turns":[{"k":0.0}],"none":null,"eo":{}})");
}

TEST(JsonWriter, SetReplacesAndSortKeysSortsByBytes) {
    json::Value v = json::Value::object();
    v.set("b", 1);
    v.set("a", json::Value::object());
    // `find` gives a pointer into `v` itself, so setting through it changes the nested object that
    // is dumped later.
    v.find("a")->set("z", 1);
    v.find("a")->set("Z", 2);
    v.set("b", 2);
    // Sorting reaches nested objects as well, and `Z` (0x5A) comes before `z` (0x7A) by byte
    // value. The second `set("b", …)` left a single member, holding 2.
    v.sort_keys();
    EXPECT_EQ(json::dump(v), R"({"a":{"Z":2,"z":1},"b":2})");
}

TEST(JsonReader, ParsesValuesWithKinds) {
    // The spelling of a number decides its kind: no sign gives `UInt`, a minus gives `Int`, and a
    // fraction or an exponent gives `Float`, so `1e3` is a float although its value is whole.
    json::Value v = json::parse(R"( {"a": [1, -2, 3.5, 1e3, true, null, "s\u00e9\n"], "b": {}} )");
    const auto& a = v.find("a")->as_array();
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0].kind(), json::Kind::UInt);
    EXPECT_EQ(a[1].kind(), json::Kind::Int);
    EXPECT_EQ(a[2].kind(), json::Kind::Float);
    EXPECT_EQ(a[3].kind(), json::Kind::Float);
    EXPECT_TRUE(a[4].as_bool());
    EXPECT_TRUE(a[5].is_null());
    EXPECT_EQ(a[6].as_string(), "s\xC3\xA9\n");
    EXPECT_TRUE(v.find("b")->as_object().empty());
    // A missing key gives a null pointer, which a caller can tell from a member whose value is
    // JSON `null`.
    EXPECT_EQ(v.find("missing"), nullptr);
}

// Turns the outcome into text so that a table can compare it; "parsed" means nothing was thrown.
// Only `ParseError` is caught, so another exception type fails the test.
std::string parse_error(std::string_view text, const json::ParseOptions& options = {}) {
    try {
        json::parse(text, options);
    } catch (const json::ParseError& e) {
        return e.what();
    }
    return "parsed";
}

TEST(JsonReader, RefusesBadTextWithPosition) {
    struct Case {
        std::string text;
        std::string message_start;
    };
    const Case cases[] = {
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {"{\"a\":1}\n{}", "trailing characters at line 2 column 1"},
        {R"({"a":1,"a":2})", "duplicate key `a` at line 1 column"},
        {"", "syntax error"},
        {"  ", "syntax error"},
        {R"({"a":)", "syntax error"},
        {R"({"a":tru})", "syntax error"},
        {"\"\xFF\"", "syntax error"},
        {R"("\ud800")", "syntax error"},
        {"1e999", "number overflow"},
    };
    for (const auto& c : cases) {
        std::string got = parse_error(c.text);
        EXPECT_EQ(got.substr(0, c.message_start.size()), c.message_start) << c.text << " -> " << got;
        EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
}

TEST(JsonReader, AcceptsSurroundingWhiteSpaceOnly) {
    EXPECT_EQ(json::parse(" \n\t{}\n\n  ").as_object().size(), 0u);
    EXPECT_EQ(json::parse("[1]\r\n").as_array().size(), 1u);
}

TEST(JsonReader, DepthLimit) {
    // The default limit is inclusive: 128 open arrays are read and the 129th is refused.
    std::string ok(128, '[');
    ok += std::string(128, ']');
    EXPECT_NO_THROW(json::parse(ok));
    std::string deep(129, '[');
    deep += std::string(129, ']');
    EXPECT_NE(parse_error(deep).find("recursion limit exceeded"), std::string::npos);
    json::ParseOptions shallow;
    // The text below has three levels, object, object and array, so with a limit of 2 the
    // innermost array is refused even though it is empty.
    shallow.max_depth = 2;
    EXPECT_NE(parse_error(R"({"a":{"b":[]}})", shallow).find("recursion limit"), std::string::npos);
}

TEST(JsonReader, FindsARepeatedKeyAnywhereInAnObjectOfManyMembers) {
    // Members by the thousand (read in n log n, not n squared), a repeat near either end or
    // far apart refused, every member kept when none repeats.
    const int n = 20000;
    // Writes members `k0` to `k19999`, except that the one at `repeat_at` takes the name of number
    // `repeated`. An index of -1 is never reached, so no key repeats.
    auto object_of = [&](int repeat_at, int repeated) {
        std::string text = "{";
        for (int i = 0; i < n; ++i) {
            text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i == repeat_at ? repeated : i) +
                    "\":" + std::to_string(i);
        }
        return text + "}";
    };
    EXPECT_EQ(json::parse(object_of(-1, 0)).as_object().size(), std::size_t(n));
    // In the first three pairs the repeat comes at `at`, after the original. In the last, `k19999`
    // stands at position 10000 and is met again only at the very last member.
    for (const auto& [at, repeated] :
         {std::pair{1, 0}, std::pair{20, 3}, std::pair{n - 1, 0}, std::pair{n / 2, n - 1}}) {
        const std::string key = "k" + std::to_string(repeated);
        // The 16 is the length of the text around the key, 15 characters up to the opening
        // backtick and the closing one, so the position that follows is cut off.
        EXPECT_EQ(parse_error(object_of(at, repeated)).substr(0, 16 + key.size()), "duplicate key `" + key + "`") << at;
    }
}

TEST(JsonReader, KeepsDuplicateKeysWhenAsked) {
    json::ParseOptions keep;
    keep.allow_duplicate_keys = true;
    json::Value v = json::parse(R"({"a":1,"a":2})", keep);
    ASSERT_EQ(v.as_object().size(), 2u);
    // Both members are kept, and a lookup answers the first of them.
    EXPECT_EQ(v.find("a")->as_u64(), 1u);
}

TEST(JsonReader, TypedAccessErrorsNameValueAndPosition) {
    json::Value v = json::parse("{\n  \"a\": -1,\n  \"b\": 4294967296,\n  \"c\": 1.5,\n  \"d\": \"x\"\n}");
    auto message = [](auto fn) {
        try {
            fn();
        } catch (const json::ParseError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { v.find("a")->as_u32(); }), "invalid value: integer `-1`, expected u32 at line 2 column 10");
    EXPECT_EQ(message([&] { v.find("b")->as_u32(); }).substr(0, 50),
              "invalid value: integer `4294967296`, expected u32 ");
    EXPECT_EQ(message([&] { v.find("c")->as_u64(); }).substr(0, 45), "invalid type: floating point `1.5`, expected ");
    EXPECT_EQ(message([&] { v.find("d")->as_bool(); }),
              "invalid type: string \"x\", expected a boolean at line 5 column 10");
    // 4294967296 is one more than a u32 can hold, so `as_u32` refused it above, while the stored
    // value is intact for `as_u64`.
    EXPECT_EQ(v.find("b")->as_u64(), 4294967296u);
    EXPECT_EQ(v.find("a")->as_i64(), -1);
    // An integer may be read as a double, but a fraction is not cut down to an integer, as `c`
    // shows above.
    EXPECT_EQ(json::parse("3").as_double(), 3.0);
}

TEST(JsonReader, RoundTripsThroughWriter) {
    // The integers are the smallest i64 and the largest u64. Reading the latter through a double
    // would round it to 18446744073709551616, so integers must keep their own kinds to come back
    // unchanged.
    const std::string text =
        "{\n  \"s\": \"tab\\t\\u001f \xE2\x80\x94\",\n  \"f\": 1e-7,\n  \"i\": -9223372036854775808,\n"
        "  \"u\": 18446744073709551615,\n  \"a\": [\n    {\n      \"x\": null\n    }\n  ]\n}";
    EXPECT_EQ(json::dump(json::parse(text), json::Style::Pretty), text);
}

}  // namespace
