#include "hub/rtsp/rtsp_auth.h"

#include <string>

#include "hub/rtsp/rtsp_connections.h"

namespace hub {
namespace {

constexpr const char* kRealm = "frame-hub";

// The built-in Basic check looks the encoded header up in a hash table; this one compares
// through Credentials, in a time that tells nothing about the password.
struct HubAuth {
  GstRTSPAuth parent;
  const Credentials* credentials;
  LoginDelays* delays;  // may be null
  GstRTSPToken* token;  // what an authenticated request carries
};

struct HubAuthClass {
  GstRTSPAuthClass parent_class;
};

GstRTSPAuthClass* hub_auth_parent_class = nullptr;

gboolean hub_auth_authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx) {
  auto* self = reinterpret_cast<HubAuth*>(auth);
  GstRTSPAuthCredential** credentials =
      gst_rtsp_message_parse_auth_credentials(ctx->request, GST_RTSP_HDR_AUTHORIZATION);
  if (credentials == nullptr) return TRUE;  // no token: check() answers 401
  for (GstRTSPAuthCredential** c = credentials; *c != nullptr; ++c) {
    if ((*c)->scheme == GST_RTSP_AUTH_BASIC && (*c)->authorization != nullptr &&
        self->credentials->match_basic((*c)->authorization)) {
      ctx->token = self->token;
      break;
    }
  }
  gst_rtsp_auth_credentials_free(credentials);
  return TRUE;
}

gboolean hub_auth_check(GstRTSPAuth* auth, GstRTSPContext* ctx, const gchar* check) {
  // A new connection: TLS settings, which the hub has none of.
  if (g_str_equal(check, GST_RTSP_AUTH_CHECK_CONNECT))
    return hub_auth_parent_class->check(auth, ctx, check);
  // Clients never choose where the server sends (multicast groups, TTL), as without auth.
  if (g_str_equal(check, GST_RTSP_AUTH_CHECK_TRANSPORT_CLIENT_SETTINGS)) return FALSE;
  // Every request (the URL check) and every media access.
  if (ctx->token == nullptr) GST_RTSP_AUTH_GET_CLASS(auth)->authenticate(auth, ctx);
  auto* self = reinterpret_cast<HubAuth*>(auth);
  // A request without credentials is a player's first, which then sends them: not a guess.
  gchar* given = nullptr;
  const bool guess = gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &given,
                                                 0) == GST_RTSP_OK;
  const bool right = ctx->token != nullptr;
  // Even the right ones are refused from an address that is shut out, unchecked as it seems.
  const gchar* ip = gst_rtsp_connection_get_ip(gst_rtsp_client_get_connection(ctx->client));
  const LoginVerdict verdict =
      guess && self->delays != nullptr && ip != nullptr
          ? self->delays->attempt(ip, right, LoginDelays::Clock::now())
          : LoginVerdict{right ? LoginVerdict::Answer::kServe : LoginVerdict::Answer::kWrong};
  if (verdict.answer == LoginVerdict::Answer::kServe) return TRUE;
  // Answered at once whatever the verdict, and a guess's connection closes with its answer: it
  // holds nothing while its address is shut out.
  gst_rtsp_message_init_response(ctx->response, GST_RTSP_STS_UNAUTHORIZED,
                                 gst_rtsp_status_as_text(GST_RTSP_STS_UNAUTHORIZED), ctx->request);
  GST_RTSP_AUTH_GET_CLASS(auth)->generate_authenticate_header(auth, ctx);
  if (verdict.retry_after.count() > 0)
    gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_RETRY_AFTER,
                                std::to_string(verdict.retry_after.count()).c_str());
  gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
  if (guess) RtspConnections::end_guess(ctx->client);
  return FALSE;
}

void hub_auth_finalize(GObject* object) {
  gst_rtsp_token_unref(reinterpret_cast<HubAuth*>(object)->token);
  G_OBJECT_CLASS(hub_auth_parent_class)->finalize(object);
}

void hub_auth_class_init(gpointer klass, gpointer) {
  hub_auth_parent_class = static_cast<GstRTSPAuthClass*>(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = hub_auth_finalize;
  auto* auth_class = static_cast<GstRTSPAuthClass*>(klass);
  auth_class->authenticate = hub_auth_authenticate;
  auth_class->check = hub_auth_check;
}

void hub_auth_init(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<HubAuth*>(instance);
  self->credentials = nullptr;
  self->delays = nullptr;
  self->token = gst_rtsp_token_new_empty();
}

GType hub_auth_get_type() {
  static const GType type = g_type_register_static_simple(
      GST_TYPE_RTSP_AUTH, "FrameHubRtspAuth", sizeof(HubAuthClass), hub_auth_class_init,
      sizeof(HubAuth), hub_auth_init, static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

GstRTSPAuth* new_rtsp_auth(const Credentials& credentials, LoginDelays* delays) {
  auto* self = static_cast<HubAuth*>(g_object_new(hub_auth_get_type(), nullptr));
  self->credentials = &credentials;
  self->delays = delays;
  gst_rtsp_auth_set_realm(&self->parent, kRealm);
  gst_rtsp_auth_set_supported_methods(&self->parent, GST_RTSP_AUTH_BASIC);
  return &self->parent;
}

}  // namespace hub
