#include "sql/error.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <string>

namespace sql {

namespace {

base::Error Make(unsigned int errnum, const char* sqlstate, const char* message) {
  std::string m = "Error " + std::to_string(errnum) + " (" + sqlstate + "): " + message;
  return base::Error{std::move(m), {}};
}

}  // namespace

base::Error ConnError(MYSQL* m) { return Make(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

base::Error StmtError(MYSQL_STMT* s) {
  return Make(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

bool IsConnectionLevel(unsigned int errnum) {
  // Client-side errors (2000-2999) are about the connection or the protocol state; after any
  // of them the connection is not trusted again. The server-side ones end the session.
  if (errnum >= CR_MIN_ERROR && errnum <= 2999) return true;
  if (errnum >= CER_MIN_ERROR && errnum <= CER_MAX_ERROR) return true;
  switch (errnum) {
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NET_PACKETS_OUT_OF_ORDER:
      return true;
    default:
      return false;
  }
}

}  // namespace sql
