#include "frame/config_cmd.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "error.hpp"
#include "config/operator.hpp"

namespace tolvo::frame {
namespace {

std::string listing(const std::string& toml) {
    std::ostringstream out;
    list_stanzas(out, operator_::parse(toml));
    return out.str();
}

std::string display(const std::string& toml, std::string_view name) {
    std::ostringstream out;
    show_stanza(out, operator_::parse(toml), name);
    return out.str();
}

TEST(ConfigView, ListingWithoutStanzas) {
    EXPECT_EQ(listing(""), "no repositories configured — `tolvo config <repo> --loop`\n");
}

TEST(ConfigView, ListingAlignsColumnsToTheLongestName) {
    EXPECT_EQ(listing("[repos.ab]\nloop = true\nsiblings = [\"~/x\", \"~/y\"]\n"
                      "[repos.abcdefghi]\ntriage = true\npr = true\nmerge = \"auto\"\n"),
              "repo       loop  triage  pr   merge    siblings\n"
              "ab         on    off     off  manual   2\n"
              "abcdefghi  off   on      on   auto     0\n");
    // Short names still get the four columns of the word "repo"; rows go in name order.
    EXPECT_EQ(listing("[repos.xyz]\n[repos.a]\nloop = true\n"),
              "repo  loop  triage  pr   merge    siblings\n"
              "a     on    off     off  manual   0\n"
              "xyz   off   off     off  manual   0\n");
}

TEST(ConfigView, DisplayShowsSwitchesMergeAndOnlyNonBlankTexts) {
    EXPECT_EQ(display("[repos.web]\n", "web"),
              "[repos.web]\n"
              "  loop         off\n"
              "  triage       off\n"
              "  pr           off\n"
              "  merge        manual\n");
    EXPECT_EQ(display("[repos.web]\nloop = true\ngate = \"   \"\nmodel = \" opus\"\nremote = \"git@h:x.git\"\n"
                      "host = \"GitHub\"\nsiblings = [\"~/a\", \"~/b\"]\nmerge = \"auto\"\n",
                      "web"),
              "[repos.web]\n"
              "  loop         on\n"
              "  triage       off\n"
              "  pr           off\n"
              "  merge        auto\n"
              "  model         opus\n"
              "  remote       git@h:x.git\n"
              "  host         GitHub\n"
              "  siblings     ~/a, ~/b\n");
}

TEST(ConfigView, DisplayNeverShowsAPasswordOfTheRemote) {
    EXPECT_EQ(display("[repos.web]\nremote = \"https://me:s3cret@github.com/o/r.git\"\n", "web"),
              "[repos.web]\n"
              "  loop         off\n"
              "  triage       off\n"
              "  pr           off\n"
              "  merge        manual\n"
              "  remote       https://me:***@github.com/o/r.git\n");
}

TEST(ConfigView, DisplayOfAMissingStanzaNamesTheRemedy) {
    try {
        display("[repos.Web]\n", "web");
        FAIL() << "displayed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "no [repos.web] in operator.toml — create it with `tolvo config web --loop`");
    }
}

}  // namespace
}  // namespace tolvo::frame
