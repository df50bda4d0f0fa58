#include "platform/gtk/script_dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "platform/gtk/web_view.h"
#include "platform/url/url.h"

namespace platform::gtk {

namespace {

// The page's origin; an opaque one (data:, about:blank) says nothing, so the application's name
// stands in.
std::string title_for(const char* address) {
  if (address != nullptr) {
    if (auto url = platform::url::Url::parse(address); url && !url->origin().is_opaque()) {
      return url->origin().serialize();
    }
  }
  const char* name = g_get_application_name();
  return name != nullptr ? name : "";
}

// The work area of the monitor the window is on, or of the display's first.
GdkRectangle work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* shown = gtk_widget_get_window(window);
  GdkMonitor* monitor = shown != nullptr ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 1024, 768};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The width and height `text` takes in `widget`'s font, wrapped at `width` pixels (-1: not wrapped).
std::pair<int, int> text_size(GtkWidget* widget, const std::string& text, int width, bool bold) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
  if (bold) {
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
  }
  if (width > 0) {
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return {w, h};
}

// The message in a read-only text view that scrolls within half the height of the work area
// under `over`, so that the dialog with its title bar, buttons and entry stays on the screen. A
// text view lays out what it shows first and the rest in the background, where a label lays out
// the whole text, several times, before the window appears. The height it asks for grows only as
// that background layout goes on, and the placed window would grow with it: so the text's height
// is measured here once.
GtkWidget* message_view(GtkWidget* over, const std::string& message, const std::string& title) {
  const GdkRectangle area = work_area(over);
  GtkWidget* text = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
  // On the dialog's own background, as a message reads, not in an input box.
  GtkCssProvider* look = gtk_css_provider_new();
  gtk_css_provider_load_from_data(look, "textview, textview text { background-color: transparent; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(text), GTK_STYLE_PROVIDER(look),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(look);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), message.c_str(),
                           static_cast<int>(message.size()));
  // As wide as its longest line up to some sixty characters, and as wide as the window manager
  // needs to draw the whole title above it (its buttons take some room too), within the screen.
  PangoContext* context = gtk_widget_get_pango_context(text);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, nullptr, nullptr);
  const int sixty = 60 * pango_font_metrics_get_approximate_char_width(metrics) / PANGO_SCALE;
  pango_font_metrics_unref(metrics);
  const int widest = std::max(area.width - 120, 160);
  const int width = std::clamp(std::max(std::min(text_size(text, message, -1, false).first, sixty),
                                        text_size(text, title, -1, true).first + 160),
                               1, widest);
  const int height = text_size(text, message, width, false).second;
  gtk_widget_set_size_request(text, width, -1);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), std::min(height, area.height / 2));
  gtk_container_add(GTK_CONTAINER(scroller), text);
  gtk_widget_show_all(scroller);
  return scroller;
}

struct Open {
  WebKitScriptDialog* dialog;  // a reference of its own
  GtkWidget* entry;            // the prompt's text, or nullptr
};

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* window = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, nullptr);
  const std::string title = title_for(webkit_web_view_get_uri(view));
  // The dialog's own labels neither scroll nor bound their height: the message goes in a view of
  // its own.
  GtkWidget* message_area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window));
  gtk_container_foreach(GTK_CONTAINER(message_area), [](GtkWidget* label, gpointer) { gtk_widget_hide(label); },
                        nullptr);
  gtk_box_pack_start(GTK_BOX(message_area),
                     message_view(parent != nullptr ? GTK_WIDGET(parent) : window,
                                  dialog_text(webkit_script_dialog_get_message(dialog)), title),
                     TRUE, TRUE, 0);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
  auto* open = new Open{webkit_script_dialog_ref(dialog), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    open->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(open->entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window))), open->entry);
    gtk_widget_show(open->entry);
    gtk_widget_grab_focus(open->entry);
  } else {
    // Enter answers the dialog, as it does in the entry, rather than going to the message.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_OK));
  }
  // Answered when the user responds; a window that goes otherwise (with the application's) leaves
  // the dialog dismissed: a confirm false, a prompt null.
  g_signal_connect(window, "response", G_CALLBACK(+[](GtkDialog* w, gint response, gpointer data) {
                     auto* o = static_cast<Open*>(data);
                     const bool ok = response == GTK_RESPONSE_OK;
                     switch (webkit_script_dialog_get_dialog_type(o->dialog)) {
                       case WEBKIT_SCRIPT_DIALOG_ALERT:
                         break;
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                       case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(o->dialog, ok ? TRUE : FALSE);
                         break;
                       case WEBKIT_SCRIPT_DIALOG_PROMPT:
                         // A prompt given no text answers null.
                         if (ok) webkit_script_dialog_prompt_set_text(o->dialog, gtk_entry_get_text(GTK_ENTRY(o->entry)));
                         break;
                     }
                     gtk_widget_destroy(GTK_WIDGET(w));
                   }),
                   open);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* o = static_cast<Open*>(data);
                     webkit_script_dialog_close(o->dialog);
                     webkit_script_dialog_unref(o->dialog);
                     delete o;
                   }),
                   open);
  gtk_widget_show(window);
  return TRUE;
}

// The request names the origin of the protected address, not the frame whose load asked: a frame
// of the page's origin may ask for it, and one of another origin may not.
gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer) {
  if (webkit_authentication_request_is_for_proxy(request)) return FALSE;
  WebKitSecurityOrigin* asking = webkit_authentication_request_get_security_origin(request);
  gchar* text = asking != nullptr ? webkit_security_origin_to_string(asking) : nullptr;
  if (asking != nullptr) webkit_security_origin_unref(asking);
  const bool own = of_page_origin(view, text);
  g_free(text);
  if (own) return FALSE;  // WebKit's own question
  webkit_authentication_request_cancel(request);
  return TRUE;
}

}  // namespace

std::string dialog_text(std::string_view message) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if ((static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) continue;
    if (characters++ == kDialogCharacters) return std::string(message.substr(0, i)) + "…";
  }
  return std::string(message);
}

void show_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

void ask_sign_in_for_own_origin_only(WebKitWebView* view) {
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), nullptr);
}

}  // namespace platform::gtk
