// DuckDB's C functions, loaded from libduckdb at run time. The library is large and its static
// initialisers touch much of its code, so it is mapped only when the first DuckDB database or
// staging run opens, not when the process starts. Every source of this folder that calls DuckDB
// includes this header in place of <duckdb.h>: the calls keep DuckDB's own names and go through
// one table of function pointers, filled once by `load_duckdb_library`.
//
// Never: unloads the library; calls a pointer before `load_duckdb_library` succeeded (every
// DuckDB path begins by opening a database, and that open loads the library first).
#pragma once

#include <duckdb.h>

#include <string>

#include "runtime/result.hpp"
#include "sources/engine_failure.hpp"

// Every DuckDB function the connector calls. A name missing here fails the build: the call links
// against no library.
#define TESSARY_DUCKDB_FUNCTIONS(X) \
  X(duckdb_array_type_array_size) \
  X(duckdb_array_type_child_type) \
  X(duckdb_array_vector_get_child) \
  X(duckdb_bind_blob) \
  X(duckdb_bind_boolean) \
  X(duckdb_bind_decimal) \
  X(duckdb_bind_double) \
  X(duckdb_bind_hugeint) \
  X(duckdb_bind_int64) \
  X(duckdb_bind_null) \
  X(duckdb_bind_varchar_length) \
  X(duckdb_clear_bindings) \
  X(duckdb_close) \
  X(duckdb_column_count) \
  X(duckdb_column_logical_type) \
  X(duckdb_column_name) \
  X(duckdb_connect) \
  X(duckdb_create_config) \
  X(duckdb_data_chunk_get_size) \
  X(duckdb_data_chunk_get_vector) \
  X(duckdb_decimal_internal_type) \
  X(duckdb_decimal_scale) \
  X(duckdb_decimal_width) \
  X(duckdb_destroy_config) \
  X(duckdb_destroy_data_chunk) \
  X(duckdb_destroy_logical_type) \
  X(duckdb_destroy_prepare) \
  X(duckdb_destroy_result) \
  X(duckdb_disconnect) \
  X(duckdb_enum_dictionary_value) \
  X(duckdb_enum_internal_type) \
  X(duckdb_execute_prepared_streaming) \
  X(duckdb_fetch_chunk) \
  X(duckdb_free) \
  X(duckdb_from_time_tz) \
  X(duckdb_get_type_id) \
  X(duckdb_interrupt) \
  X(duckdb_list_type_child_type) \
  X(duckdb_list_vector_get_child) \
  X(duckdb_map_type_key_type) \
  X(duckdb_map_type_value_type) \
  X(duckdb_open_ext) \
  X(duckdb_prepare) \
  X(duckdb_prepare_error) \
  X(duckdb_query) \
  X(duckdb_result_error) \
  X(duckdb_result_error_type) \
  X(duckdb_result_return_type) \
  X(duckdb_set_config) \
  X(duckdb_string_t_data) \
  X(duckdb_string_t_length) \
  X(duckdb_struct_type_child_count) \
  X(duckdb_struct_type_child_name) \
  X(duckdb_struct_type_child_type) \
  X(duckdb_struct_vector_get_child) \
  X(duckdb_union_type_member_type) \
  X(duckdb_validity_row_is_valid) \
  X(duckdb_vector_get_data) \
  X(duckdb_vector_get_validity)

namespace tessary::sources {

struct DuckDbLibrary {
#define TESSARY_DUCKDB_POINTER(name) decltype(&::name) name = nullptr;
  TESSARY_DUCKDB_FUNCTIONS(TESSARY_DUCKDB_POINTER)
#undef TESSARY_DUCKDB_POINTER
};

// The sentence of a library that cannot be mapped or lacks one of the functions above.
inline constexpr const char* kDuckDbLibraryUnavailable = "DuckDB library could not be loaded.";

// Maps libduckdb (by its soname, else from the build's third_party folder) and looks every
// function up, once per process; later calls answer the first outcome. Thread-safe.
Result<void> load_duckdb_library();

// The user sentence of a failed result, by the error type DuckDB gives it
// (duckdb_error_message).
EngineFailure duckdb_result_failure(duckdb_result* result);

namespace duckdb_library_detail {
extern DuckDbLibrary table;
}  // namespace duckdb_library_detail

}  // namespace tessary::sources

#ifndef TESSARY_DUCKDB_LIBRARY_LOADER
#define TESSARY_DUCKDB_CALL(name) (::tessary::sources::duckdb_library_detail::table.name)
#define duckdb_array_type_array_size TESSARY_DUCKDB_CALL(duckdb_array_type_array_size)
#define duckdb_array_type_child_type TESSARY_DUCKDB_CALL(duckdb_array_type_child_type)
#define duckdb_array_vector_get_child TESSARY_DUCKDB_CALL(duckdb_array_vector_get_child)
#define duckdb_bind_blob TESSARY_DUCKDB_CALL(duckdb_bind_blob)
#define duckdb_bind_boolean TESSARY_DUCKDB_CALL(duckdb_bind_boolean)
#define duckdb_bind_decimal TESSARY_DUCKDB_CALL(duckdb_bind_decimal)
#define duckdb_bind_double TESSARY_DUCKDB_CALL(duckdb_bind_double)
#define duckdb_bind_hugeint TESSARY_DUCKDB_CALL(duckdb_bind_hugeint)
#define duckdb_bind_int64 TESSARY_DUCKDB_CALL(duckdb_bind_int64)
#define duckdb_bind_null TESSARY_DUCKDB_CALL(duckdb_bind_null)
#define duckdb_bind_varchar_length TESSARY_DUCKDB_CALL(duckdb_bind_varchar_length)
#define duckdb_clear_bindings TESSARY_DUCKDB_CALL(duckdb_clear_bindings)
#define duckdb_close TESSARY_DUCKDB_CALL(duckdb_close)
#define duckdb_column_count TESSARY_DUCKDB_CALL(duckdb_column_count)
#define duckdb_column_logical_type TESSARY_DUCKDB_CALL(duckdb_column_logical_type)
#define duckdb_column_name TESSARY_DUCKDB_CALL(duckdb_column_name)
#define duckdb_connect TESSARY_DUCKDB_CALL(duckdb_connect)
#define duckdb_create_config TESSARY_DUCKDB_CALL(duckdb_create_config)
#define duckdb_data_chunk_get_size TESSARY_DUCKDB_CALL(duckdb_data_chunk_get_size)
#define duckdb_data_chunk_get_vector TESSARY_DUCKDB_CALL(duckdb_data_chunk_get_vector)
#define duckdb_decimal_internal_type TESSARY_DUCKDB_CALL(duckdb_decimal_internal_type)
#define duckdb_decimal_scale TESSARY_DUCKDB_CALL(duckdb_decimal_scale)
#define duckdb_decimal_width TESSARY_DUCKDB_CALL(duckdb_decimal_width)
#define duckdb_destroy_config TESSARY_DUCKDB_CALL(duckdb_destroy_config)
#define duckdb_destroy_data_chunk TESSARY_DUCKDB_CALL(duckdb_destroy_data_chunk)
#define duckdb_destroy_logical_type TESSARY_DUCKDB_CALL(duckdb_destroy_logical_type)
#define duckdb_destroy_prepare TESSARY_DUCKDB_CALL(duckdb_destroy_prepare)
#define duckdb_destroy_result TESSARY_DUCKDB_CALL(duckdb_destroy_result)
#define duckdb_disconnect TESSARY_DUCKDB_CALL(duckdb_disconnect)
#define duckdb_enum_dictionary_value TESSARY_DUCKDB_CALL(duckdb_enum_dictionary_value)
#define duckdb_enum_internal_type TESSARY_DUCKDB_CALL(duckdb_enum_internal_type)
#define duckdb_execute_prepared_streaming TESSARY_DUCKDB_CALL(duckdb_execute_prepared_streaming)
#define duckdb_fetch_chunk TESSARY_DUCKDB_CALL(duckdb_fetch_chunk)
#define duckdb_free TESSARY_DUCKDB_CALL(duckdb_free)
#define duckdb_from_time_tz TESSARY_DUCKDB_CALL(duckdb_from_time_tz)
#define duckdb_get_type_id TESSARY_DUCKDB_CALL(duckdb_get_type_id)
#define duckdb_interrupt TESSARY_DUCKDB_CALL(duckdb_interrupt)
#define duckdb_list_type_child_type TESSARY_DUCKDB_CALL(duckdb_list_type_child_type)
#define duckdb_list_vector_get_child TESSARY_DUCKDB_CALL(duckdb_list_vector_get_child)
#define duckdb_map_type_key_type TESSARY_DUCKDB_CALL(duckdb_map_type_key_type)
#define duckdb_map_type_value_type TESSARY_DUCKDB_CALL(duckdb_map_type_value_type)
#define duckdb_open_ext TESSARY_DUCKDB_CALL(duckdb_open_ext)
#define duckdb_prepare TESSARY_DUCKDB_CALL(duckdb_prepare)
#define duckdb_prepare_error TESSARY_DUCKDB_CALL(duckdb_prepare_error)
#define duckdb_query TESSARY_DUCKDB_CALL(duckdb_query)
#define duckdb_result_error TESSARY_DUCKDB_CALL(duckdb_result_error)
#define duckdb_result_error_type TESSARY_DUCKDB_CALL(duckdb_result_error_type)
#define duckdb_result_return_type TESSARY_DUCKDB_CALL(duckdb_result_return_type)
#define duckdb_set_config TESSARY_DUCKDB_CALL(duckdb_set_config)
#define duckdb_string_t_data TESSARY_DUCKDB_CALL(duckdb_string_t_data)
#define duckdb_string_t_length TESSARY_DUCKDB_CALL(duckdb_string_t_length)
#define duckdb_struct_type_child_count TESSARY_DUCKDB_CALL(duckdb_struct_type_child_count)
#define duckdb_struct_type_child_name TESSARY_DUCKDB_CALL(duckdb_struct_type_child_name)
#define duckdb_struct_type_child_type TESSARY_DUCKDB_CALL(duckdb_struct_type_child_type)
#define duckdb_struct_vector_get_child TESSARY_DUCKDB_CALL(duckdb_struct_vector_get_child)
#define duckdb_union_type_member_type TESSARY_DUCKDB_CALL(duckdb_union_type_member_type)
#define duckdb_validity_row_is_valid TESSARY_DUCKDB_CALL(duckdb_validity_row_is_valid)
#define duckdb_vector_get_data TESSARY_DUCKDB_CALL(duckdb_vector_get_data)
#define duckdb_vector_get_validity TESSARY_DUCKDB_CALL(duckdb_vector_get_validity)
#endif
