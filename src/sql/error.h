// Internal to the sql module: error texts of the client library.
#pragma once

#include <mysql.h>

#include "base/error.h"

namespace sql {

// "Error <errno> (<sqlstate>): <message>" of the last call on m.
base::Error ConnError(MYSQL* m);
base::Error StmtError(MYSQL_STMT* s);

// Whether the error number means the connection can no longer be used.
bool IsConnectionLevel(unsigned int errnum);

// The kind of an error number: a duplicate key is Conflict, a value or statement the server
// refuses is Invalid, a lost or refused connection, a lock time-out or a read-only server is
// Unavailable, anything else Internal.
base::ErrorKind ErrorKindOf(unsigned int errnum);

// The error number of an error made by ConnError or StmtError (0 for any other).
unsigned int ErrnoOf(const base::Error& e);

// The statement was rolled back whole by the server (deadlock, lock wait time-out): outside a
// transaction it had no effect and may be sent again.
bool RolledBack(unsigned int errnum);

// The node refused the statement before running it because it cannot take writes now (not
// ready, read-only): another node may.
bool NodeRefuses(unsigned int errnum);

}  // namespace sql
