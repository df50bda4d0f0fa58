/* The web-process extension of the window shell. It runs inside every WebKitWebProcess and
 * defines, in every frame of every web view,
 *
 *   window.selvanShell = { invoke(name, args) -> Promise,
 *                          window: { minimize(), toggleMaximize(), close(), startDragging() } }
 *
 * Each call goes to the UI process as a user message "invoke" (name, JSON arguments, the URI of
 * the calling frame, whether it is the main frame), so the UI process can decide it by the frame
 * that really made it; the UI process answers with (ok, payload). A call whose name, arguments or
 * frame address exceed the bounds of page_call_limits.h is refused here, and so is one whose name
 * or arguments do not convert to UTF-8 exactly as the page wrote them (a NUL, an unpaired
 * surrogate): the UI process would decide on a text the page never sent. A primary-button press on
 * an element carrying data-selvan-drag-region starts a window drag through the same path.
 *
 * It also keeps a frame of another origin than its page's main frame from raising script
 * dialogs: the UI process is told of a dialog without the frame that raised it, so the frame's
 * alert, confirm and prompt answer as dismissed here, and its beforeunload listeners are not run.
 *
 * And it tells the UI process, as user message "main-frame-navigates" (the address's start, at
 * most SELVAN_ANNOUNCED_ADDRESS_LIMIT bytes, and its whole length), of each navigation the main
 * frame's page is about to start, where the engine gives pages navigation events: the message
 * arrives before the engine asks the UI process to decide the navigation, which can then tell the
 * main frame's navigations from a sub-frame's. A page may announce addresses of any length and
 * cancel each navigation before any decision, so no more than the start ever crosses. */
#include <string.h>

#include <webkit2/webkit-web-extension.h>

#include "platform/shell/page_call_limits.h"

typedef struct {
  WebKitWebPage *page; /* weak */
  WebKitFrame *frame;  /* strong */
} FrameContext;

static void frame_context_free(gpointer data) {
  FrameContext *fc = data;
  if (fc->page != NULL) {
    g_object_remove_weak_pointer(G_OBJECT(fc->page), (gpointer *)&fc->page);
  }
  g_object_unref(fc->frame);
  g_free(fc);
}

static void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  JSCValue *callback = data;
  GError *error = NULL;
  WebKitUserMessage *reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  gboolean ok = FALSE;
  const char *payload = NULL;
  if (reply != NULL) {
    GVariant *params = webkit_user_message_get_parameters(reply);
    if (params != NULL && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
      g_variant_get(params, "(b&s)", &ok, &payload);
    } else {
      payload = "The window shell sent a malformed answer";
    }
  } else {
    payload = "The window shell did not answer";
  }
  JSCValue *r = jsc_value_function_call(callback, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, payload, G_TYPE_NONE);
  g_clear_object(&r);
  g_clear_object(&reply);
  g_clear_error(&error);
  g_object_unref(callback);
}

static void refuse(JSCValue *callback, const char *name, size_t name_bytes) {
  char text[SELVAN_REFUSAL_SIZE];
  selvan_refusal_text(name, name_bytes, text);
  JSCValue *r = jsc_value_function_call(callback, G_TYPE_BOOLEAN, FALSE, G_TYPE_STRING, text, G_TYPE_NONE);
  g_clear_object(&r);
}

/* The native half: send(name, name.length, argsJson, argsJson.length, callback(ok, payload)).
 * Answers false, and sends nothing, when the name or the arguments do not convert to UTF-8 as
 * written: the page's half refuses the call then, repeating the name as the page wrote it, which
 * no text of UTF-8 could. */
static gboolean frame_send(JSCValue *name_value, guint name_units, JSCValue *args_value, guint args_units,
                           JSCValue *callback, gpointer data) {
  FrameContext *fc = data;
  if (fc->page == NULL || !jsc_value_is_function(callback) || !jsc_value_is_string(name_value) ||
      !jsc_value_is_string(args_value)) {
    return TRUE;
  }
  /* The engine's conversion ends at an unpaired surrogate and keeps NULs; the bytes tell both. */
  GBytes *name_bytes = jsc_value_to_string_as_bytes(name_value);
  GBytes *args_bytes = jsc_value_to_string_as_bytes(args_value);
  gsize name_size = 0;
  gsize args_size = 0;
  const char *name_data = g_bytes_get_data(name_bytes, &name_size);
  const char *args_data = g_bytes_get_data(args_bytes, &args_size);
  /* No data at all for an empty text. */
  name_data = name_data != NULL ? name_data : "";
  args_data = args_data != NULL ? args_data : "";
  const char *uri = webkit_frame_get_uri(fc->frame);
  uri = uri != NULL ? uri : "";
  const gboolean whole = selvan_text_converted_whole(name_data, name_size, name_units) &&
                         selvan_text_converted_whole(args_data, args_size, args_units);
  gboolean handled = TRUE;
  if (!whole && name_size <= SELVAN_COMMAND_NAME_LIMIT) {
    handled = FALSE;
  } else if (!whole || !selvan_page_call_fits(name_size, args_size, strlen(uri))) {
    /* Refused here as the UI process refuses a page it does not permit: a call this large is none
     * the interface knows, and sending it across would cost the UI process its size before any
     * check could refuse it. (A name that does not convert is refused here only past the bound,
     * whose refusal repeats nothing of it.) */
    refuse(callback, name_data, name_size);
  } else {
    char *name = g_strndup(name_data, name_size);
    char *args_json = g_strndup(args_data, args_size);
    GVariant *params = g_variant_new("(sssb)", name, args_json, uri, webkit_frame_is_main_frame(fc->frame));
    webkit_web_page_send_message_to_view(fc->page, webkit_user_message_new("invoke", params), NULL, on_reply,
                                         g_object_ref(callback));
    g_free(args_json);
    g_free(name);
  }
  g_bytes_unref(args_bytes);
  g_bytes_unref(name_bytes);
  return handled;
}

/* A text longer than its bound in UTF-16 units is longer in bytes of UTF-8 too, and the refusal of
 * an overlong name or arguments repeats neither: such a text goes to the native half as a stand-in
 * one unit past the bound, refused there as the text itself would be, so a huge call is never
 * copied into UTF-8. */
static const char kInstall[] =
    "(function (send) {\n"
    "  'use strict';\n"
    "  const past = (text, bound) => (text.length > bound ? ' '.repeat(bound + 1) : text);\n"
    "  const invoke = (name, args) => new Promise((resolve, reject) => {\n"
    "    let text;\n"
    "    try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(e); return; }\n"
    "    const called = past(String(name), " G_STRINGIFY(SELVAN_COMMAND_NAME_LIMIT) ");\n"
    "    const argsText = past(text === undefined ? '{}' : text, " G_STRINGIFY(SELVAN_COMMAND_ARGS_LIMIT) ");\n"
    "    const sent = send(called, called.length, argsText, argsText.length, (ok, payload) => {\n"
    "      if (!ok) { reject(new Error(payload)); return; }\n"
    "      let value;\n"
    "      try { value = JSON.parse(payload); } catch (e) { reject(new Error('The window shell sent a malformed answer')); return; }\n"
    "      resolve(value);\n"
    "    });\n"
    "    if (!sent) reject(new Error('" SELVAN_REFUSAL_HEAD "' + called + '" SELVAN_REFUSAL_TAIL "'));\n"
    "  });\n"
    "  const op = (name) => () => invoke(name, {});\n"
    "  const shell = Object.freeze({\n"
    "    invoke,\n"
    "    window: Object.freeze({\n"
    "      minimize: op('window:minimize'),\n"
    "      toggleMaximize: op('window:toggle_maximize'),\n"
    "      close: op('window:close'),\n"
    "      startDragging: op('window:start_dragging'),\n"
    "    }),\n"
    "  });\n"
    "  Object.defineProperty(window, 'selvanShell', { value: shell, writable: false, configurable: false });\n"
    "  window.addEventListener('mousedown', (event) => {\n"
    "    const target = event.target;\n"
    "    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-selvan-drag-region')) return;\n"
    "    event.preventDefault();\n"
    "    shell.window.startDragging().catch(() => {});\n"
    "  }, true);\n"
    "})";

/* Runs before any script of the frame's document, so the functions it keeps are WebKit's own and
 * nothing the document does later reaches them: the property cannot be redefined or deleted, and
 * no built-in the document could replace (Function.prototype.apply, Event.prototype) is looked up
 * at call time. A frame whose document has the main frame's origin may reach the main frame's
 * dialogs anyway (window.top.alert), so its dialogs are shown too. The origin is asked at call
 * time, as the document may have changed it (document.domain); reading a property of a window of
 * another origin throws. */
static const char kDialogGuard[] =
    "(function () {\n"
    "  'use strict';\n"
    "  const apply = Reflect.apply;\n"
    "  const define = Object.defineProperty;\n"
    "  const describe = Object.getOwnPropertyDescriptor;\n"
    "  const prototypeOf = Object.getPrototypeOf;\n"
    "  const stop = Event.prototype.stopImmediatePropagation;\n"
    "  const self = window;\n"
    "  const ownOrigin = () => {\n"
    "    if (self.top === self) return true;\n"
    "    try { return typeof self.top.document === 'object'; } catch (e) { return false; }\n"
    "  };\n"
    "  const dismissed = { alert: undefined, confirm: false, prompt: null };\n"
    "  for (const name of ['alert', 'confirm', 'prompt']) {\n"
    "    for (let holder = self; holder !== null; holder = prototypeOf(holder)) {\n"
    "      const own = describe(holder, name);\n"
    "      if (own === undefined || typeof own.value !== 'function') continue;\n"
    "      const shown = own.value;\n"
    "      define(holder, name, { value: function () { return ownOrigin() ? apply(shown, self, arguments) : dismissed[name]; },\n"
    "                             writable: true, enumerable: own.enumerable, configurable: false });\n"
    "    }\n"
    "  }\n"
    "  self.addEventListener('beforeunload', (event) => { if (!ownOrigin()) apply(stop, event, []); }, true);\n"
    "})();";

/* The native half of the announcement: the main frame's page is about to navigate to an address
 * that starts with `start` and has `length` characters. */
static void main_frame_navigates(const char *start, double length, gpointer data) {
  FrameContext *fc = data;
  if (fc->page == NULL || start == NULL || !webkit_frame_is_main_frame(fc->frame) || !(length >= 0) ||
      length > (double)G_MAXUINT64 || strlen(start) > SELVAN_ANNOUNCED_ADDRESS_LIMIT) {
    return;
  }
  GVariant *params = g_variant_new("(st)", start, (guint64)length);
  webkit_web_page_send_message_to_view(fc->page, webkit_user_message_new("main-frame-navigates", params), NULL, NULL,
                                       NULL);
}

/* Added before any script of the document, so it hears every navigate event first, whatever
 * the document's own listeners do with it. An address is cut in the page's own string, so a long
 * one is never copied whole into UTF-8. */
static const char kAnnounce[] =
    "(function (announce) {\n"
    "  'use strict';\n"
    "  if (typeof window.navigation !== 'object' || window.navigation === null) return;\n"
    "  const apply = Reflect.apply;\n"
    "  const slice = String.prototype.slice;\n"
    "  const text = String;\n"
    "  window.navigation.addEventListener('navigate', (event) => {\n"
    "    const address = text(event.destination.url);\n"
    "    const bound = " G_STRINGIFY(SELVAN_ANNOUNCED_ADDRESS_LIMIT) ";\n"
    "    announce(address.length > bound ? apply(slice, address, [0, bound]) : address, address.length);\n"
    "  });\n"
    "})";

static void announce_main_frame_navigations(JSCContext *context, WebKitWebPage *page, WebKitFrame *frame) {
  if (!webkit_frame_is_main_frame(frame)) {
    return;
  }
  FrameContext *fc = g_new0(FrameContext, 1);
  fc->page = page;
  g_object_add_weak_pointer(G_OBJECT(page), (gpointer *)&fc->page);
  fc->frame = g_object_ref(frame);
  JSCValue *announce = jsc_value_new_function(context, NULL, G_CALLBACK(main_frame_navigates), fc, frame_context_free,
                                              G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_DOUBLE);
  JSCValue *install = jsc_context_evaluate(context, kAnnounce, -1);
  JSCValue *r = jsc_value_function_call(install, JSC_TYPE_VALUE, announce, G_TYPE_NONE);
  g_clear_object(&r);
  g_object_unref(install);
  g_object_unref(announce);
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer user_data) {
  JSCContext *context = webkit_frame_get_js_context_for_script_world(frame, world);
  FrameContext *fc = g_new0(FrameContext, 1);
  fc->page = page;
  g_object_add_weak_pointer(G_OBJECT(page), (gpointer *)&fc->page);
  fc->frame = g_object_ref(frame);
  JSCValue *send = jsc_value_new_function(context, NULL, G_CALLBACK(frame_send), fc, frame_context_free,
                                          G_TYPE_BOOLEAN, 5, JSC_TYPE_VALUE, G_TYPE_UINT, JSC_TYPE_VALUE, G_TYPE_UINT,
                                          JSC_TYPE_VALUE);
  JSCValue *install = jsc_context_evaluate(context, kInstall, -1);
  JSCValue *r = jsc_value_function_call(install, JSC_TYPE_VALUE, send, G_TYPE_NONE);
  g_clear_object(&r);
  g_object_unref(install);
  g_object_unref(send);
  JSCValue *guard = jsc_context_evaluate(context, kDialogGuard, -1);
  g_clear_object(&guard);
  announce_main_frame_navigations(context, page, frame);
  g_object_unref(context);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
