// The web process's end of the window's transport, loaded by WebKit into
// every web process of the window's context (window_linux.cpp says what the
// host does with it). It carries text both ways and decides nothing:
//   - page -> host: the top frame's main world, and only it, gets a global
//     function (named by the host in the initialization data) that posts a
//     text to the window and settles with the window's answer. The host's
//     start-up script takes it into its closure and deletes the global before
//     any of the page's own scripts run, so no other frame, world or script
//     ever holds it.
//   - host -> page: a script to run in the top frame's main world, or a JSON
//     text to hand to one of its global functions, answered with whether the
//     script's value was exactly true or the function took the value. The
//     text is parsed as JSON once, here: a script holding it as a string
//     literal would be read twice, once as the literal and once by JSON.parse.
// Everything that touches script values happens here, in the process that
// runs the page's engine anyway: the window's process never sees one.
#include <webkit2/webkit-web-extension.h>

#include "ui/webext/channel.h"

namespace {

using namespace velquora::ui::webext;

// Set once by the initialization, for the life of the process.
WebKitWebExtension* g_extension = nullptr;
char* g_channel_global = nullptr;

// What the reply to one call needs: the promise's settling functions, kept
// alive until the window answers.
struct PendingCall {
  JSCValue* resolve;
  JSCValue* reject;
};

constexpr char kNoAnswer[] = "ui: 调用没有返回结果";

void Settle(JSCValue* fn, const char* text) {
  JSCValue* result = jsc_value_function_call(fn, G_TYPE_STRING, text, G_TYPE_NONE);
  g_clear_object(&result);
  jsc_context_clear_exception(jsc_value_get_context(fn));
}

void CallAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = reply != nullptr ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    Settle(call->resolve, g_variant_get_string(params, nullptr));
  } else {
    // The window is gone, its web view did not take the call, or the
    // answer is not one: the page must not wait for ever.
    Settle(call->reject, kNoAnswer);
  }
  g_clear_error(&error);
  g_clear_object(&reply);
  g_object_unref(call->resolve);
  g_object_unref(call->reject);
  delete call;
}

// The channel function: post(text, resolve, reject). user_data is the page's
// id, looked up again on each call: the page may be gone by then.
void Post(const char* text, JSCValue* resolve, JSCValue* reject, gpointer user_data) {
  if (resolve == nullptr || reject == nullptr || !jsc_value_is_function(resolve) ||
      !jsc_value_is_function(reject)) {
    return;
  }
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(user_data));
  if (page == nullptr || text == nullptr) {
    Settle(reject, kNoAnswer);
    return;
  }
  // A text the page built with JSON.stringify is valid UTF-8 already; a
  // string holding anything else reaches the window repaired, never as
  // bytes a GVariant refuses.
  char* valid = g_utf8_make_valid(text, -1);
  WebKitUserMessage* message = webkit_user_message_new(kCallMessage, g_variant_new_take_string(valid));
  auto* call = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(page, message, nullptr, CallAnswered, call);
}

void WindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fn = jsc_value_new_function(context, nullptr, G_CALLBACK(Post),
                                        GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr,
                                        G_TYPE_NONE, 3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(context, g_channel_global, fn);
  g_object_unref(fn);
  g_object_unref(context);
}

// The top frame's main world, where the page's own scripts run.
JSCContext* PageContext(WebKitWebPage* page) {
  // Deprecated for pages whose frames live in several processes; ours is
  // one document of our own, whose top frame is always in this process.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* top = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  return webkit_frame_get_js_context(top);
}

bool Run(JSCContext* context, GVariant* params) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return false;
  gsize length = 0;
  const char* script = g_variant_get_string(params, &length);
  JSCValue* value = jsc_context_evaluate(context, script, static_cast<gssize>(length));
  bool truth = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  g_clear_object(&value);
  return truth;
}

bool Deliver(JSCContext* context, GVariant* params) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return false;
  const char* name = nullptr;
  const char* json = nullptr;
  g_variant_get(params, "(&s&s)", &name, &json);
  JSCValue* fn = jsc_context_get_value(context, name);
  bool took = false;
  if (fn != nullptr && jsc_value_is_function(fn)) {
    JSCValue* value = jsc_value_new_from_json(context, json);
    if (value != nullptr && jsc_context_get_exception(context) == nullptr) {
      JSCValue* global = jsc_context_get_global_object(context);
      JSCValue* result = jsc_value_object_invoke_method(global, name, JSC_TYPE_VALUE, value, G_TYPE_NONE);
      took = jsc_context_get_exception(context) == nullptr;
      g_clear_object(&result);
      g_object_unref(global);
    }
    g_clear_object(&value);
  }
  g_clear_object(&fn);
  return took;
}

gboolean PageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  bool (*handle)(JSCContext*, GVariant*) = g_strcmp0(name, kRunMessage) == 0       ? Run
                                           : g_strcmp0(name, kDeliverMessage) == 0 ? Deliver
                                                                                   : nullptr;
  if (handle == nullptr) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  bool answer = false;
  if (params != nullptr) {
    JSCContext* context = PageContext(page);
    jsc_context_clear_exception(context);
    answer = handle(context, params) && jsc_context_get_exception(context) == nullptr;
    jsc_context_clear_exception(context);
    g_object_unref(context);
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(name, g_variant_new_boolean(answer)));
  return TRUE;
}

void PageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(PageMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  // Without the host's channel name this is not a window of ours: the page
  // gets no channel, and its calls never leave it.
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) return;
  g_extension = extension;
  g_channel_global = g_variant_dup_string(data, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(PageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(WindowObjectCleared),
                   nullptr);
}
