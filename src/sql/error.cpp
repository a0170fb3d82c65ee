#include "sql/error.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <string>
#include <string_view>

namespace sql {

namespace {

base::Error Make(unsigned int errnum, const char* sqlstate, const char* message) {
  std::string m = "Error " + std::to_string(errnum) + " (" + sqlstate + "): " + message;
  return base::Error{std::move(m), ErrorKindOf(errnum)};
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

base::ErrorKind ErrorKindOf(unsigned int errnum) {
  switch (errnum) {
    // A statement larger than the server accepts fails the same way every time, although
    // the server also drops the connection.
    case ER_NET_PACKET_TOO_LARGE:
    case CR_NET_PACKET_TOO_LARGE:
    case ER_DATA_TOO_LONG:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_WARN_DATA_OUT_OF_RANGE:
      return base::ErrorKind::kInvalid;
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_ROW_IS_REFERENCED_2:
    case ER_NO_REFERENCED_ROW_2:
      return base::ErrorKind::kConflict;
    // The server is there but cannot take the statement now.
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_OPTION_PREVENTS_STATEMENT:
    case ER_READ_ONLY_MODE:
    case ER_QUERY_INTERRUPTED:
    case ER_STATEMENT_TIMEOUT:
      return base::ErrorKind::kUnavailable;
    default:
      return IsConnectionLevel(errnum) ? base::ErrorKind::kUnavailable : base::ErrorKind::kInternal;
  }
}

unsigned int ErrnoOf(const base::Error& e) {
  std::string_view m = e.message;
  if (!m.starts_with("Error ")) return 0;
  unsigned int n = 0;
  for (size_t i = 6; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) {
    n = n * 10 + static_cast<unsigned int>(m[i] - '0');
  }
  return n;
}

bool RolledBack(unsigned int errnum) {
  return errnum == ER_LOCK_DEADLOCK || errnum == ER_LOCK_WAIT_TIMEOUT;
}

bool NodeRefuses(unsigned int errnum) {
  // 1047 is what a Galera node that is not synced answers ("WSREP has not yet prepared node
  // for application use").
  return errnum == ER_UNKNOWN_COM_ERROR || errnum == ER_OPTION_PREVENTS_STATEMENT ||
         errnum == ER_READ_ONLY_MODE;
}

}  // namespace sql
