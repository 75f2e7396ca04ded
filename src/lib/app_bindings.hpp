// The command bodies of each service area, bound into the dispatcher by make_app_core. Each area
// lives in its own bind_<area>.cpp.
#pragma once

namespace tessary::lib {

class AppCore;

void bind_app_commands(AppCore& core);          // start-up, feedback, sample, updates, MCP switch
void bind_mcp_commands(AppCore& core);          // MCP server start, stop, cancel, status
void bind_connection_commands(AppCore& core);   // registry, capabilities, connect, queries
void bind_workspace_commands(AppCore& core);    // history, saved queries, preferences
void bind_knowledge_commands(AppCore& core);    // knowledge commands and the evidence commands
void bind_store_commands(AppCore& core);        // saved connections, vault, settings, model lists, SQL files
void bind_catalog_commands(AppCore& core);      // catalog objects, schema discovery, query plans
void bind_query_analysis_commands(AppCore& core);  // manual statement inspection
void bind_query_session_commands(AppCore& core);   // query sessions, actual query analysis
void bind_schema_commands(AppCore& core);       // table metadata, schema change preview and apply
void bind_browse_commands(AppCore& core);       // table browsing, saved table views
void bind_table_edit_commands(AppCore& core);   // staged table edits: context, preview, apply
void bind_transfer_import_commands(AppCore& core);  // transfer imports: open, start, status, cancel
void bind_export_commands(AppCore& core);       // result save and copy, full export jobs
void bind_file_import_commands(AppCore& core);   // file connections: preview, import, cancel
void bind_assist_commands(AppCore& core);        // query assistance, conversation results
void bind_batch_import_commands(AppCore& core);  // reviewed document and key imports
void bind_ask_answer_commands(AppCore& core);     // ask execution, answers, records, deletion, correction

}  // namespace tessary::lib
