// What the web process takes as a page's text: the engine's own conversion of a script's string to
// UTF-8, and the check that the conversion holds the text as the page wrote it. (The check alone,
// on bytes, is in seam_test.cpp.)
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "platform/shell/page_call_limits.h"

namespace {

TEST(PageText, OnlyATextTheEngineConvertsWholeIsTakenAsWritten) {
  struct Case {
    const char* script;  // an expression giving the page's string
    bool whole;
  };
  const Case cases[] = {
      {"'desktop_status'", true},
      {"''", true},
      {"'команда'", true},
      {"'€'", true},
      {"'desktop_status\\uFFFDx'", true},         // the replacement character, written as such
      {"'a\\uD83D\\uDE00b'", true},               // a surrogate pair: one character of four bytes
      {"'\\uD83D\\uDE00'.repeat(64)", true},
      {"'desktop_status\\u0000x'", false},        // a C string ends at the NUL
      {"'\\u0000'", false},
      {"'desktop_status\\uD800x'", false},        // the conversion stops at an unpaired surrogate
      {"'desktop_status\\uDC00'", false},
      {"'\\uDE00\\uD83D'", false},                // a pair in the wrong order is two unpaired halves
      {"'я'.repeat(200) + '\\uD800'", false},
  };
  JSCContext* context = jsc_context_new();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    JSCValue* value = jsc_context_evaluate(context, c.script, -1);
    JSCValue* length = jsc_context_evaluate(context, (std::string("(") + c.script + ").length").c_str(), -1);
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    EXPECT_EQ(selvan_text_converted_whole(text, size, static_cast<size_t>(jsc_value_to_double(length))) != 0, c.whole);
    g_bytes_unref(bytes);
    g_object_unref(length);
    g_object_unref(value);
  }
  g_object_unref(context);
}

}  // namespace
