#include "platform/gtk/script_dialogs.h"

#include <gtk/gtk.h>

#include <string>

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
      question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(window), title_for(webkit_web_view_get_uri(view)).c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
  auto* open = new Open{webkit_script_dialog_ref(dialog), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    open->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(open->entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window))), open->entry);
    gtk_widget_show(open->entry);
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

void show_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

void ask_sign_in_for_own_origin_only(WebKitWebView* view) {
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), nullptr);
}

}  // namespace platform::gtk
