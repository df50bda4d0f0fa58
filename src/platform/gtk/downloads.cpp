#include "platform/gtk/downloads.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/gtk/web_view.h"

namespace platform::gtk {

namespace {

constexpr char kFramesKey[] = "selvan-download-frames";

// The latest responses of a view and whether each was for its main frame. A download made of a
// response starts right after its decision, so a short memory suffices; the oldest goes first.
class ResponseFrames {
 public:
  void add(std::string address, bool main_frame) {
    if (seen_.size() == kBound) seen_.pop_front();
    seen_.push_back({std::move(address), main_frame});
  }
  std::optional<bool> main_frame(const std::string& address) const {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->first == address) return it->second;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kBound = 32;
  std::deque<std::pair<std::string, bool>> seen_;
};

// Whether the pane's own page started the download, as far as WebKit lets the shell see it:
// - a response that became a download (an attachment, a type WebKit does not show) was asked
//   about first, and that decision says whether it was for the main frame's document; the main
//   frame's may be saved when its address is of the page's origin, a sub-frame's never;
// - a link with the download attribute and a blob download make no response decision; WebKit
//   honours the attribute only for an address of the frame's own origin, and a blob: address
//   carries the origin of the document that made it, so the address's origin is the frame's;
//   a data: address has an opaque origin and is refused.
// The shell page, a view the shell does not know and a download of no view are refused.
bool started_by_own_page(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (view == nullptr) return false;
  auto* impl = static_cast<std::shared_ptr<GtkWebViewImpl>*>(g_object_get_data(G_OBJECT(view), kImplKey));
  if (impl == nullptr || (*impl)->own()) return false;
  const char* address = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (address == nullptr) return false;
  if (auto* frames = static_cast<ResponseFrames*>(g_object_get_data(G_OBJECT(view), kFramesKey))) {
    if (frames->main_frame(address) == false) return false;
  }
  return of_page_origin(view, address);
}

// The save dialog over the view's window, starting in the user's download folder. GTK asks
// before replacing an existing file, so a file the user confirmed may be overwritten.
void ask_destination(WebKitDownload* download, const std::string& name) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  GtkWindow* parent = top != nullptr && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Сохранить файл", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "Сохранить", "Отмена");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  gtk_file_chooser_set_current_folder(files, folder != nullptr ? folder : g_get_home_dir());
  gtk_file_chooser_set_current_name(files, name.c_str());
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* d = WEBKIT_DOWNLOAD(data);
                     gchar* uri = response == GTK_RESPONSE_ACCEPT
                                      ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))
                                      : nullptr;
                     if (uri != nullptr) {
                       webkit_download_set_allow_overwrite(d, TRUE);
                       webkit_download_set_destination(d, uri);
                     } else {
                       webkit_download_cancel(d);
                     }
                     g_free(uri);
                     g_object_unref(d);
                     g_object_unref(dialog);
                   }),
                   g_object_ref(download));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (!started_by_own_page(download)) {
    std::fprintf(stderr, "selvan: a download not started by the pane's own page was refused\n");
    // Should WebKit still ask where to write it, the answer is nowhere: WebKit's own answer would
    // be the download folder.
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload*, gchar*, gpointer) -> gboolean { return TRUE; }), nullptr);
    webkit_download_cancel(download);
    return;
  }
  // The destination is given later, when the user has answered the dialog.
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                     ask_destination(d, plain_file_name(suggested != nullptr ? suggested : ""));
                     return TRUE;
                   }),
                   nullptr);
}

}  // namespace

void guard_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void note_download_frames(WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), kFramesKey, new ResponseFrames,
                         [](gpointer p) { delete static_cast<ResponseFrames*>(p); });
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
                     static_cast<ResponseFrames*>(g_object_get_data(G_OBJECT(v), kFramesKey))
                         ->add(uri != nullptr ? uri : "", webkit_response_policy_decision_is_main_frame_main_resource(
                                                              response) != FALSE);
                     return FALSE;  // the view's own policy decides
                   }),
                   nullptr);
}

namespace {

// The longest name a file system of the desktop holds (ext4, btrfs, XFS: 255 bytes).
constexpr std::size_t kNameBytes = 255;
// An extension is short; a longer ending after the last dot is part of the name.
constexpr std::size_t kExtensionBytes = 16;

// The length of `text`'s longest start of at most `bytes` bytes that ends between two characters.
std::size_t character_boundary(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

// Where the name's extension begins: its last dot, or the one before it for a compressed
// archive (".tar.gz"); the end when it has none worth keeping.
std::size_t extension_start(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  static constexpr std::string_view kCompressed[] = {"gz", "bz2", "xz", "zst", "lz", "lzma", "z", "Z"};
  const std::string_view last = name.substr(dot + 1);
  if (std::find(std::begin(kCompressed), std::end(kCompressed), last) != std::end(kCompressed)) {
    const auto before = name.rfind('.', dot - 1);
    if (before != std::string_view::npos && before > 0 && dot - before - 1 >= 1 && dot - before - 1 <= 4) dot = before;
  }
  return name.size() - dot <= kExtensionBytes ? dot : name.size();
}

// The name cut to what a file system holds: the part before the extension gives way, on a
// character boundary; a name whose extension is all it has left is cut at its end instead.
std::string fitting_name(std::string name) {
  if (name.size() <= kNameBytes) return name;
  const std::size_t extension = extension_start(name);
  const std::size_t kept = character_boundary(name, kNameBytes - (name.size() - extension));
  if (extension < name.size() && kept > 0) return name.substr(0, kept) + name.substr(extension);
  return name.substr(0, character_boundary(name, kNameBytes));
}

}  // namespace

std::string plain_file_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  const auto first = out.find_first_not_of(". ");
  out = first == std::string::npos ? "" : out.substr(first);
  return out.empty() ? "download" : fitting_name(std::move(out));
}

}  // namespace platform::gtk
