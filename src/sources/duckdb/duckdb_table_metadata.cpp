// DuckDB table metadata: the catalogue reader runs as a job of the DuckDB worker bridge inside a
// read-only transaction; the wait is raced against the request's cancellation, which interrupts
// the running catalogue statement.
#include "sources/duckdb/duckdb_table_metadata.hpp"

#include "sources/duckdb/duckdb_source.hpp"

namespace tessary::engines::duckdb {

Result<wire::TableMetadata> DuckdbMetadataReader::read(const sources::MetadataRead& ctx) const {
  auto out = sources::run_on_duckdb_worker<wire::TableMetadata>(
      ctx.input,
      [schema = ctx.schema, table = ctx.table](const wire::ConnectionInput& input,
                                               const sources::DuckDbCancelHandle& guard)
          -> Result<wire::TableMetadata> {
        auto lease = sources::duckdb_job_prologue(input, guard);
        if (!lease) return fail(lease.error());
        sources::DuckDbConnection& c = *lease->connection();
        if (auto b = sources::duckdb_exec(c, "BEGIN TRANSACTION READ ONLY"); !b) return fail(b.error());
        auto metadata = sources::read_duckdb_table_metadata(c, schema, table, guard->cancelled);
        if (auto r = sources::duckdb_exec(c, "ROLLBACK"); !r) return fail(r.error());
        return metadata;
      },
      &ctx.watcher);
  if (out.end != runtime::RaceEnd::kFinished) return fail(std::string(sources::kMetadataCancelled));
  return std::move(out.value);
}

}  // namespace tessary::engines::duckdb
