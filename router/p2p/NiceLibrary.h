// libnice and the GLib calls of the peer-to-peer code, opened when a
// peer-to-peer object is first made rather than linked into the program:
// the library and what it pulls in (GIO, GnuTLS, UPnP, libsoup, libxml2
// and more) are most of a client's resident memory, and a client without
// peer-to-peer links never needs them.
#pragma once

#include <glib-object.h>
#include <glib.h>
#include <nice/agent.h>
#include <nice/debug.h>
#include <nice/pseudotcp.h>

namespace mrs {

#define ZV_NICE_FUNCTIONS(X) \
    X(g_free) \
    X(g_get_monotonic_time) \
    X(g_log_set_default_handler) \
    X(g_log_set_writer_func) \
    X(g_main_context_iteration) \
    X(g_main_context_new) \
    X(g_main_context_unref) \
    X(g_object_get) \
    X(g_object_set) \
    X(g_object_unref) \
    X(g_signal_connect_data) \
    X(g_signal_handlers_disconnect_matched) \
    X(g_slist_append) \
    X(g_slist_free_full) \
    X(g_source_add_poll) \
    X(g_source_attach) \
    X(g_source_destroy) \
    X(g_source_new) \
    X(g_source_remove_poll) \
    X(g_source_set_can_recurse) \
    X(g_source_set_callback) \
    X(g_source_unref) \
    X(g_strlcpy) \
    X(g_timeout_source_new) \
    X(nice_address_get_port) \
    X(nice_address_init) \
    X(nice_address_ip_version) \
    X(nice_address_is_valid) \
    X(nice_address_set_from_string) \
    X(nice_address_set_ipv4) \
    X(nice_address_set_ipv6) \
    X(nice_address_set_port) \
    X(nice_address_to_string) \
    X(nice_agent_add_local_address) \
    X(nice_agent_add_stream) \
    X(nice_agent_attach_recv) \
    X(nice_agent_gather_candidates) \
    X(nice_agent_get_default_local_candidate) \
    X(nice_agent_get_local_candidates) \
    X(nice_agent_get_local_credentials) \
    X(nice_agent_new_full) \
    X(nice_agent_remove_stream) \
    X(nice_agent_send) \
    X(nice_agent_set_local_credentials) \
    X(nice_agent_set_remote_candidates) \
    X(nice_agent_set_remote_credentials) \
    X(nice_candidate_free) \
    X(nice_candidate_new) \
    X(nice_debug_disable) \
    X(nice_debug_enable) \
    X(pseudo_tcp_set_debug_level) \
    X(pseudo_tcp_socket_close) \
    X(pseudo_tcp_socket_connect) \
    X(pseudo_tcp_socket_get_next_clock) \
    X(pseudo_tcp_socket_new) \
    X(pseudo_tcp_socket_notify_clock) \
    X(pseudo_tcp_socket_notify_mtu) \
    X(pseudo_tcp_socket_notify_packet) \
    X(pseudo_tcp_socket_recv) \
    X(pseudo_tcp_socket_send)

struct NiceLibrary {
#define ZV_NICE_POINTER(name) decltype(&::name) name = nullptr;
    ZV_NICE_FUNCTIONS(ZV_NICE_POINTER)
#undef ZV_NICE_POINTER
};

// The library, opened on the first call; throws p2p_pj_error (ENOENT) with
// the loader's text when it or one of its functions is missing.
const NiceLibrary& niceLibrary();

}  // namespace mrs
