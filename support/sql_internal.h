#pragma once
// The ODBC layer's own helpers, shared by support/sql.cpp and its tests; no other caller uses
// them.
#include "support/sql.h"

// Allocate and free the query's statement handle (sql_query_run and sql_query_clear use them).
int sql_statement_alloc(MemFile* errors, SqlQuery* query);
int sql_statement_free(MemFile* errors, SqlQuery* query);

// The C type used to bind and read a column of `sql_type` (unsigned_flag 1 chooses the unsigned
// C type), or -1 for a type this layer cannot read.
int16_t sql_c_type(int32_t sql_type, int32_t unsigned_flag);

// Writes "Error type:  ", the explanation of an ODBC return code and "\n".
void sql_print_return_code(MemFile* errors, int return_code);
// Each writes the return-code line, then every diagnostic record of its handle.
void sql_print_statement_diag(MemFile* errors, const SqlQuery* query, int return_code);
void sql_print_connection_diag(MemFile* errors, const SqlDatabase* database, int return_code);
void sql_print_environment_diag(MemFile* errors, const SqlEnvironment* environment,
                                int return_code);
