// Reading the tray menu record the front end sends.
#include <gtest/gtest.h>

#include "tray/menu_data.hpp"

namespace zentor::tray {
namespace {

using json::Ordered;

// Feeds JSON to tray_menu_data_from_json and compares either the filled fields or the exact error
// text. record joins a test's fields with these shared labels into one object, and kFull supplies
// a complete set of fields. The tests cover equal results from object and array forms, optional
// texts that are null or absent, and the ways a record can be refused. Key order matters: the
// array form is read by position, and the first bad value in document order decides the error.
const char* const kLabels =
    R"({"showWindow":"Show Window","connect":"Connect","disconnect":"Disconnect","server":"Server",)"
    R"("servers":"Servers","mode":"Mode","routingMode":"Routing Mode","presets":"Presets","rules":"Rules",)"
    R"("quit":"Quit","tun":"TUN","proxy":"Proxy","global":"Global","rulesLabel":"Rules","direct":"Direct",)"
    R"("noServer":"None"})";

// A whole record in object form: the fields given, then the labels.
Ordered record(const std::string& fields) { return Ordered::parse(fmt::format(R"({{{}"i18n":{}}})", fields, kLabels)); }

// The trailing comma is needed, because record writes the "i18n" key directly after these fields.
const std::string kFull =
    R"("connected":true,"serverName":"Tokyo","selectedServerId":"a","favorites":[{"id":"a","name":"Tokyo",)"
    R"("status":"available"}],"tunMode":false,"routingMode":"rules","presets":[{"id":"block-ads","name":"Ads",)"
    R"("active":true}],"rules":[{"id":"r1","name":"Work","enabled":false}],)";

TEST(TrayMenuDataRead, ObjectAndArrayFormsReadAlike) {
  // This result is the yardstick for the rest of the test: the array form and the record with
  // extra keys are both compared with it as a whole.
  auto data = tray_menu_data_from_json(record(kFull));
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(data->connected);
  EXPECT_EQ(data->server_name, "Tokyo");
  EXPECT_EQ(data->selected_server_id, "a");
  EXPECT_EQ(data->favorites, (std::vector<FavServer>{{"a", "Tokyo", "available"}}));
  EXPECT_FALSE(data->tun_mode);
  EXPECT_EQ(data->routing_mode, "rules");
  EXPECT_EQ(data->presets, (std::vector<PresetState>{{"block-ads", "Ads", true}}));
  EXPECT_EQ(data->rules, (std::vector<RuleState>{{"r1", "Work", false}}));
  EXPECT_EQ(data->i18n.show_window, "Show Window");
  EXPECT_EQ(data->i18n.routing_mode, "Routing Mode");
  EXPECT_EQ(data->i18n.rules_label, "Rules");
  EXPECT_EQ(data->i18n.no_server, "None");

  // Every record in array form, at every level, gives the same record.
  const Ordered label_object = Ordered::parse(kLabels);
  // The labels are copied in the order items() gives them, so kLabels must list its 16 keys in the
  // order in which the array form is read. A swapped pair there would put two texts in each
  // other's fields.
  Ordered labels = Ordered::array();
  for (const auto& [key, value] : label_object.items()) labels.push_back(value);
  auto as_array = Ordered::parse(R"([true,"Tokyo","a",[["a","Tokyo","available"]],false,"rules",)"
                                 R"([["block-ads","Ads",true]],[["r1","Work",false]]])");
  // The labels become the ninth element, after the eight values parsed above.
  as_array.push_back(labels);
  auto from_array = tray_menu_data_from_json(as_array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, *data);

  // Unknown keys at any level are skipped with their values.
  auto with_extras = record(
      R"("connected":true,"serverName":"Tokyo","selectedServerId":"a","favorites":[{"id":"a","flag":{"x":[1]},)"
      R"("name":"Tokyo","status":"available"}],"tunMode":false,"routingMode":"rules","presets":[{"id":"block-ads",)"
      R"("name":"Ads","active":true,"rules":7}],"rules":[{"id":"r1","name":"Work","enabled":false,"Id":"x"}],)"
      R"("Connected":"no","theme":null,)");
  // Keys are matched by exact case: "Connected" with the text "no" and "Id" inside a rule count as
  // unknown, so neither replaces a field nor raises a type error.
  auto extras = tray_menu_data_from_json(with_extras);
  ASSERT_TRUE(extras) << extras.error();
  EXPECT_EQ(*extras, *data);
}

TEST(TrayMenuDataRead, OptionalTextsNullOrAbsentReadAsNone) {
  const std::string rest = R"("favorites":[],"tunMode":true,"routingMode":"Rules","presets":[],"rules":[],)";
  auto with_nulls = tray_menu_data_from_json(
      record(R"("connected":false,"serverName":null,"selectedServerId":null,)" + rest));
  // Here the two optional keys are left out altogether, and the result must equal the one read
  // from explicit nulls.
  auto without = tray_menu_data_from_json(record(R"("connected":false,)" + rest));
  ASSERT_TRUE(with_nulls) << with_nulls.error();
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(with_nulls->server_name, std::nullopt);
  EXPECT_EQ(with_nulls->selected_server_id, std::nullopt);
  EXPECT_EQ(*with_nulls, *without);
  EXPECT_EQ(without->routing_mode, "Rules");  // any text is accepted

  // The array form has no way to leave them out, but null does.
  Ordered array = Ordered::parse(R"([false,null,null,[],true,"global",[],[]])");
  // The nulls hold positions two and three. Without them the later values would shift, and the
  // list of favourites would be read as the server name.
  array.push_back(Ordered::parse(kLabels));
  auto from_array = tray_menu_data_from_json(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->server_name, std::nullopt);
  EXPECT_EQ(from_array->selected_server_id, std::nullopt);
}

TEST(TrayMenuDataRead, Failures) {
  // This leaves out connected, i18n and the two optional texts. The cases built from it add braces
  // and, where needed, one more key.
  const std::string rest = R"("favorites":[],"tunMode":false,"routingMode":"global","presets":[],"rules":[])";
  Ordered full = record(kFull);
  // Each call changes one place in a fresh copy, so cases do not affect each other. The pointer
  // "/favorites/0/id" leads to the id of the first favourite.
  auto with = [&](const char* pointer, Ordered value) {
    Ordered copy = full;
    copy[Ordered::json_pointer(pointer)] = std::move(value);
    return copy;
  };
  struct Case {
    const char* name;
    Ordered value;
    std::string error;
  };
  // For arrays, too few and too many elements give different texts: a favourite of two names the
  // struct and its 3 elements, while one of four asks for "fewer elements in array". Among missing
  // keys the first in field order is named, so a record lacking both connected and i18n reports
  // connected. An absent serverName is not reported, being optional.
  const std::vector<Case> cases = {
      {"a string", "menu", "invalid type: string, expected struct TrayMenuData"},
      {"null", nullptr, "invalid type: null, expected struct TrayMenuData"},
      {"no i18n", Ordered::parse("{" + rest + R"(,"connected":true})"), "missing field `i18n`"},
      {"first absent in field order", Ordered::parse("{" + rest + "}"), "missing field `connected`"},
      {"label missing", with("/i18n", Ordered::parse(R"({"showWindow":"S"})")), "missing field `connect`"},
      {"eight values", Ordered::parse(R"([false,null,null,[],false,"global",[],[]])"),
       "invalid length 8, expected struct TrayMenuData with 9 elements"},
      {"favourite of two", with("/favorites/0", Ordered::parse(R"(["a","A"])")),
       "invalid length 2, expected struct FavServer with 3 elements"},
      {"favourite of four", with("/favorites/0", Ordered::parse(R"(["a","A","available","x"])")),
       "invalid length 4, expected fewer elements in array"},
      {"rule of none", with("/rules/0", Ordered::array()),
       "invalid length 0, expected struct RuleState with 3 elements"},
      {"i18n as array of 15", with("/i18n", Ordered(std::vector<std::string>(15, "x"))),
       "invalid length 15, expected struct TrayI18n with 16 elements"},
      {"tunMode 1", with("/tunMode", 1), "invalid type: integer `1`, expected a boolean"},
      {"favourite id a number", with("/favorites/0/id", 7), "invalid type: integer `7`, expected a string"},
      {"serverName a flag", with("/serverName", true), "invalid type: boolean `true`, expected a string"},
      {"favorites an object", with("/favorites", Ordered::object()), "invalid type: map, expected a sequence"},
      {"preset a string", with("/presets/0", "p"), "invalid type: string, expected struct PresetState"},
      {"rule enabled null", with("/rules/0/enabled", nullptr), "invalid type: null, expected a boolean"},
      {"i18n a number", with("/i18n", 3), "invalid type: integer `3`, expected struct TrayI18n"},
      // Values are read in document order: a bad value before a missing key wins.
      {"type error before missing field", Ordered::parse(R"({"tunMode":"yes"})"),
       "invalid type: string, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto data = tray_menu_data_from_json(c.value);
    // This must be an ASSERT: error() may be read only when no value is held, so the test has to
    // stop here if a record was accepted.
    ASSERT_FALSE(data) << c.name;
    EXPECT_EQ(data.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zentor::tray
