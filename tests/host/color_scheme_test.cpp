// Where the desktop's dark preference is read from, without a display: the theme's dark variant
// and the settings portal's color-scheme value, as the portal sends it. And the default button of
// a native question.
#include <gtest/gtest.h>

#include "gtk_host/color_scheme.hpp"
#include "gtk_host/dialogs.hpp"

namespace vlm::gtk_host {
namespace {

TEST(ColorScheme, TheThemesDarkVariant) {
  struct Case {
    const char* gtk_theme;
    const char* theme_name;
    bool dark;
  };
  for (const Case& c : {
           Case{"Adwaita:dark", "Adwaita", true},
           Case{"Adwaita:DARK", "", true},
           Case{"Adwaita:light", "Adwaita-dark", false},  // GTK_THEME wins over the setting
           Case{"Adwaita", "Adwaita-dark", false},
           Case{"Yaru-dark", "", true},
           Case{"", "Adwaita-dark", true},
           Case{"", "Arc-Dark", true},
           Case{"", "Adwaita", false},
           Case{"", "Darkish", false},
       }) {
    EXPECT_EQ(theme_is_dark_variant(c.gtk_theme, c.theme_name), c.dark) << c.gtk_theme << " / " << c.theme_name;
  }
}

TEST(ColorScheme, ThePortalsValueInEveryWrapping) {
  // ReadOne and SettingChanged: a plain v holding u; Read: v inside v.
  GVariant* plain = g_variant_ref_sink(g_variant_new_uint32(1));
  GVariant* wrapped = g_variant_ref_sink(g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(2))));
  GVariant* text = g_variant_ref_sink(g_variant_new_string("dark"));
  EXPECT_EQ(portal_color_scheme(plain), 1);
  EXPECT_EQ(portal_color_scheme(wrapped), 2);
  EXPECT_EQ(portal_color_scheme(text), std::nullopt);
  EXPECT_EQ(portal_color_scheme(nullptr), std::nullopt);
  for (GVariant* value : {plain, wrapped, text}) g_variant_unref(value);
}

TEST(MessageBox, EnterPressesCancelInAQuestionAboutSomethingFinal) {
  const auto buttons = parse_message_buttons(Json{{"OkCancelCustom", {"Delete", "Cancel"}}});
  ASSERT_TRUE(buttons);
  EXPECT_EQ(buttons->buttons[default_button(*buttons, true)].shown, "Cancel");
  EXPECT_EQ(buttons->buttons[default_button(*buttons, false)].shown, "Delete");
  const auto three = parse_message_buttons(Json{{"YesNoCancelCustom", {"Replace", "Keep both", "Cancel"}}});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->buttons[default_button(*three, true)].shown, "Cancel");
}

}  // namespace
}  // namespace vlm::gtk_host
