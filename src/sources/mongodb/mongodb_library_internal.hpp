// libmongoc's functions, loaded at run time. The library's own load-time initialiser starts
// OpenSSL and its other globals, and it brings ICU, SASL and libmongocrypt with it, so it is mapped
// only when the first MongoDB connection opens, not when the process starts. Every source of this
// folder that calls libmongoc includes this header in place of <mongoc/mongoc.h>: the calls keep
// libmongoc's own names and go through one table of function pointers, filled once by
// `load_mongoc_library`. libbson stays linked: the read gate's rules use it.
//
// Never: unloads the library; calls a pointer before `load_mongoc_library` succeeded (every
// MongoDB path begins with `connect_mongodb`, which loads the library first).
#pragma once

#include <mongoc/mongoc.h>

#include "runtime/result.hpp"

// Every libmongoc function the connector calls. A name missing here fails the build: the call
// links against no library.
#define TESSARY_MONGOC_FUNCTIONS(X) \
  X(mongoc_client_command_simple) \
  X(mongoc_client_destroy) \
  X(mongoc_client_get_collection) \
  X(mongoc_client_get_database) \
  X(mongoc_client_new_from_uri) \
  X(mongoc_client_set_error_api) \
  X(mongoc_client_set_stream_initiator) \
  X(mongoc_collection_aggregate) \
  X(mongoc_collection_delete_one) \
  X(mongoc_collection_destroy) \
  X(mongoc_collection_drop_index_with_opts) \
  X(mongoc_collection_drop_with_opts) \
  X(mongoc_collection_find_indexes_with_opts) \
  X(mongoc_collection_find_with_opts) \
  X(mongoc_collection_insert_one) \
  X(mongoc_collection_replace_one) \
  X(mongoc_collection_update_one) \
  X(mongoc_collection_write_command_with_opts) \
  X(mongoc_cursor_destroy) \
  X(mongoc_cursor_error) \
  X(mongoc_cursor_next) \
  X(mongoc_database_create_collection) \
  X(mongoc_database_destroy) \
  X(mongoc_database_find_collections_with_opts) \
  X(mongoc_database_get_collection) \
  X(mongoc_init) \
  X(mongoc_log_set_handler) \
  X(mongoc_stream_buffered_new) \
  X(mongoc_stream_destroy) \
  X(mongoc_stream_tls_handshake_block) \
  X(mongoc_stream_tls_new_with_hostname) \
  X(mongoc_uri_destroy) \
  X(mongoc_uri_new_for_host_port) \
  X(mongoc_uri_set_auth_source) \
  X(mongoc_uri_set_option_as_bool) \
  X(mongoc_uri_set_option_as_int32) \
  X(mongoc_uri_set_password) \
  X(mongoc_uri_set_username)

namespace tessary::sources::mongodb {

struct MongocLibrary {
#define TESSARY_MONGOC_POINTER(name) decltype(&::name) name = nullptr;
  TESSARY_MONGOC_FUNCTIONS(TESSARY_MONGOC_POINTER)
#undef TESSARY_MONGOC_POINTER
};

// The sentence of a library that cannot be mapped or lacks one of the functions above.
inline constexpr const char* kMongocLibraryUnavailable = "MongoDB library could not be loaded.";

// Maps libmongoc (by its soname, through the loader's usual search) and looks every function up,
// once per process; later calls answer the first outcome. Thread-safe.
Result<void> load_mongoc_library();

namespace mongoc_library_detail {
extern MongocLibrary table;
}  // namespace mongoc_library_detail

}  // namespace tessary::sources::mongodb

#ifndef TESSARY_MONGOC_LIBRARY_LOADER
#define TESSARY_MONGOC_CALL(name) (::tessary::sources::mongodb::mongoc_library_detail::table.name)
#define mongoc_client_command_simple TESSARY_MONGOC_CALL(mongoc_client_command_simple)
#define mongoc_client_destroy TESSARY_MONGOC_CALL(mongoc_client_destroy)
#define mongoc_client_get_collection TESSARY_MONGOC_CALL(mongoc_client_get_collection)
#define mongoc_client_get_database TESSARY_MONGOC_CALL(mongoc_client_get_database)
#define mongoc_client_new_from_uri TESSARY_MONGOC_CALL(mongoc_client_new_from_uri)
#define mongoc_client_set_error_api TESSARY_MONGOC_CALL(mongoc_client_set_error_api)
#define mongoc_client_set_stream_initiator TESSARY_MONGOC_CALL(mongoc_client_set_stream_initiator)
#define mongoc_collection_aggregate TESSARY_MONGOC_CALL(mongoc_collection_aggregate)
#define mongoc_collection_delete_one TESSARY_MONGOC_CALL(mongoc_collection_delete_one)
#define mongoc_collection_destroy TESSARY_MONGOC_CALL(mongoc_collection_destroy)
#define mongoc_collection_drop_index_with_opts TESSARY_MONGOC_CALL(mongoc_collection_drop_index_with_opts)
#define mongoc_collection_drop_with_opts TESSARY_MONGOC_CALL(mongoc_collection_drop_with_opts)
#define mongoc_collection_find_indexes_with_opts TESSARY_MONGOC_CALL(mongoc_collection_find_indexes_with_opts)
#define mongoc_collection_find_with_opts TESSARY_MONGOC_CALL(mongoc_collection_find_with_opts)
#define mongoc_collection_insert_one TESSARY_MONGOC_CALL(mongoc_collection_insert_one)
#define mongoc_collection_replace_one TESSARY_MONGOC_CALL(mongoc_collection_replace_one)
#define mongoc_collection_update_one TESSARY_MONGOC_CALL(mongoc_collection_update_one)
#define mongoc_collection_write_command_with_opts TESSARY_MONGOC_CALL(mongoc_collection_write_command_with_opts)
#define mongoc_cursor_destroy TESSARY_MONGOC_CALL(mongoc_cursor_destroy)
#define mongoc_cursor_error TESSARY_MONGOC_CALL(mongoc_cursor_error)
#define mongoc_cursor_next TESSARY_MONGOC_CALL(mongoc_cursor_next)
#define mongoc_database_create_collection TESSARY_MONGOC_CALL(mongoc_database_create_collection)
#define mongoc_database_destroy TESSARY_MONGOC_CALL(mongoc_database_destroy)
#define mongoc_database_find_collections_with_opts TESSARY_MONGOC_CALL(mongoc_database_find_collections_with_opts)
#define mongoc_database_get_collection TESSARY_MONGOC_CALL(mongoc_database_get_collection)
#define mongoc_init TESSARY_MONGOC_CALL(mongoc_init)
#define mongoc_log_set_handler TESSARY_MONGOC_CALL(mongoc_log_set_handler)
#define mongoc_stream_buffered_new TESSARY_MONGOC_CALL(mongoc_stream_buffered_new)
#define mongoc_stream_destroy TESSARY_MONGOC_CALL(mongoc_stream_destroy)
#define mongoc_stream_tls_handshake_block TESSARY_MONGOC_CALL(mongoc_stream_tls_handshake_block)
#define mongoc_stream_tls_new_with_hostname TESSARY_MONGOC_CALL(mongoc_stream_tls_new_with_hostname)
#define mongoc_uri_destroy TESSARY_MONGOC_CALL(mongoc_uri_destroy)
#define mongoc_uri_new_for_host_port TESSARY_MONGOC_CALL(mongoc_uri_new_for_host_port)
#define mongoc_uri_set_auth_source TESSARY_MONGOC_CALL(mongoc_uri_set_auth_source)
#define mongoc_uri_set_option_as_bool TESSARY_MONGOC_CALL(mongoc_uri_set_option_as_bool)
#define mongoc_uri_set_option_as_int32 TESSARY_MONGOC_CALL(mongoc_uri_set_option_as_int32)
#define mongoc_uri_set_password TESSARY_MONGOC_CALL(mongoc_uri_set_password)
#define mongoc_uri_set_username TESSARY_MONGOC_CALL(mongoc_uri_set_username)
#endif
