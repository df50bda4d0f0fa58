// Downloads of the web views: nothing reaches the user's disk without the user's choice.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace platform::gtk {

// Every download of the context: one that a pane's page started for itself asks where to save it
// through the desktop's save dialog; every other is cancelled before a byte is written.
void guard_downloads(WebKitWebContext* context);

// Notes which frame each response of the view was for, so a download made of it can be told
// apart from one a sub-frame started. Connect before the view's policy handler: it only looks.
void note_download_frames(WebKitWebView* view);

// The name a download offers the save dialog: the last part of what the server or page
// suggested, without a leading dot (no folders, no hidden file); "download" when nothing is left.
// At most 255 bytes, as a file system holds: a longer name loses the end of the part before its
// extension, on a character boundary.
std::string plain_file_name(std::string_view suggested);

}  // namespace platform::gtk
