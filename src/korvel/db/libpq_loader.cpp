// The PostgreSQL client library is loaded on first use rather than at program start: libpq
// brings some twenty shared libraries with it (Kerberos, LDAP, TLS), and commands that never
// talk to a database (help, version, validate, xlsx, sync, gen) should not pay for them.
// The functions below have libpq's own names and signatures and forward to the real library.

#include <dlfcn.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/db/connection.hpp"

namespace {

// Holds the dlopen handle, the load error (empty on success) and one pointer per forwarded libpq
// function, each typed by decltype of the real declaration in libpq-fe.h so a signature mismatch
// fails to compile.
struct Libpq {
  void* handle = nullptr;
  std::string error;
// Each use declares a member named like the libpq function, so lib.PQexec is the loaded pointer
// while ::PQexec is the forwarding wrapper below.
#define KORVEL_PQ_FN(name) decltype(&::name) name = nullptr;
  KORVEL_PQ_FN(PQclear)
  KORVEL_PQ_FN(PQconnectPoll)
  KORVEL_PQ_FN(PQconnectStartParams)
  KORVEL_PQ_FN(PQconnectdbParams)
  KORVEL_PQ_FN(PQerrorMessage)
  KORVEL_PQ_FN(PQexec)
  KORVEL_PQ_FN(PQexecParams)
  KORVEL_PQ_FN(PQfinish)
  KORVEL_PQ_FN(PQfname)
  KORVEL_PQ_FN(PQfnumber)
  KORVEL_PQ_FN(PQftype)
  KORVEL_PQ_FN(PQgetisnull)
  KORVEL_PQ_FN(PQgetlength)
  KORVEL_PQ_FN(PQgetvalue)
  KORVEL_PQ_FN(PQnfields)
  KORVEL_PQ_FN(PQntuples)
  KORVEL_PQ_FN(PQresultErrorField)
  KORVEL_PQ_FN(PQresultStatus)
  KORVEL_PQ_FN(PQserverVersion)
  KORVEL_PQ_FN(PQsetNoticeProcessor)
  KORVEL_PQ_FN(PQsocket)
  KORVEL_PQ_FN(PQstatus)
  KORVEL_PQ_FN(PQtransactionStatus)
#undef KORVEL_PQ_FN
};

// Loads the library and resolves the symbols once per process, thread-safely through call_once;
// because the lambda returns normally on failure, a failed load is never retried and every later
// call throws the same error.
const Libpq& libpq() {
  static Libpq lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // KORVEL_LIBPQ names the library (a file name or a path) where the system's search would
    // not find it.
    const char* chosen = std::getenv("KORVEL_LIBPQ");
    // With KORVEL_LIBPQ set and non-empty only that name is tried; otherwise the versioned soname
    // comes first, then the unversioned name.
    std::vector<std::string> names;
    if (chosen && *chosen) {
      names.emplace_back(chosen);
    } else {
      names = {"libpq.so.5", "libpq.so"};
    }
    for (const std::string& name : names) {
      // RTLD_NOW resolves all of libpq's own dependencies at load, so a broken install fails here
      // rather than mid-query; dlsym on this handle then finds libpq's definitions, not this
      // program's same-named wrappers.
      lib.handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib.handle) break;
    }
    if (!lib.handle) {
      // dlerror describes only the last name tried; the fallback text covers a null return.
      const char* err = dlerror();
      lib.error = std::string(err ? err : "libpq.so.5 not found") +
                  ". Install PostgreSQL's client library (Debian and Ubuntu: apt-get install libpq5; Fedora: "
                  "dnf install libpq; macOS: brew install libpq), or set KORVEL_LIBPQ to its path";
      return;
    }
// A missing symbol does not stop the loading: each miss overwrites the error, so the message names
// the last missing function, and any miss makes every later call throw.
#define KORVEL_PQ_LOAD(name)                                                 \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(lib.handle, #name)); \
  if (!lib.name) lib.error = "libpq has no symbol " #name;
    KORVEL_PQ_LOAD(PQclear)
    KORVEL_PQ_LOAD(PQconnectPoll)
    KORVEL_PQ_LOAD(PQconnectStartParams)
    KORVEL_PQ_LOAD(PQconnectdbParams)
    KORVEL_PQ_LOAD(PQerrorMessage)
    KORVEL_PQ_LOAD(PQexec)
    KORVEL_PQ_LOAD(PQexecParams)
    KORVEL_PQ_LOAD(PQfinish)
    KORVEL_PQ_LOAD(PQfname)
    KORVEL_PQ_LOAD(PQfnumber)
    KORVEL_PQ_LOAD(PQftype)
    KORVEL_PQ_LOAD(PQgetisnull)
    KORVEL_PQ_LOAD(PQgetlength)
    KORVEL_PQ_LOAD(PQgetvalue)
    KORVEL_PQ_LOAD(PQnfields)
    KORVEL_PQ_LOAD(PQntuples)
    KORVEL_PQ_LOAD(PQresultErrorField)
    KORVEL_PQ_LOAD(PQresultStatus)
    KORVEL_PQ_LOAD(PQserverVersion)
    KORVEL_PQ_LOAD(PQsetNoticeProcessor)
    KORVEL_PQ_LOAD(PQsocket)
    KORVEL_PQ_LOAD(PQstatus)
    KORVEL_PQ_LOAD(PQtransactionStatus)
#undef KORVEL_PQ_LOAD
  });
  // Checked on every call, not only the first, so a caller that catches the error and calls again
  // gets the error again instead of a null pointer.
  if (!lib.error.empty()) {
    throw korvel::db::DbClientLibraryError("The PostgreSQL client library could not be loaded: " + lib.error);
  }
  // The reference is to a function-local static, so the pointers stay valid for the rest of the
  // program.
  return lib;
}

}  // namespace

extern "C" {

// A null result returns without touching libpq(), so clearing nothing never loads the library or
// throws.
void PQclear(PGresult* res) {
  if (res) libpq().PQclear(res);
}
// Every wrapper forwards its arguments unchanged and throws DbClientLibraryError when the library
// or one of its symbols could not be loaded.
PostgresPollingStatusType PQconnectPoll(PGconn* conn) { return libpq().PQconnectPoll(conn); }
PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values, int expand_dbname) {
  return libpq().PQconnectStartParams(keywords, values, expand_dbname);
}
PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values, int expand_dbname) {
  return libpq().PQconnectdbParams(keywords, values, expand_dbname);
}
char* PQerrorMessage(const PGconn* conn) { return libpq().PQerrorMessage(conn); }
PGresult* PQexec(PGconn* conn, const char* query) { return libpq().PQexec(conn, query); }
PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                       const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                       int resultFormat) {
  return libpq().PQexecParams(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                              resultFormat);
}
// As with PQclear, a null connection is ignored without loading the library.
void PQfinish(PGconn* conn) {
  if (conn) libpq().PQfinish(conn);
}
char* PQfname(const PGresult* res, int field_num) { return libpq().PQfname(res, field_num); }
int PQfnumber(const PGresult* res, const char* field_name) { return libpq().PQfnumber(res, field_name); }
Oid PQftype(const PGresult* res, int field_num) { return libpq().PQftype(res, field_num); }
int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
  return libpq().PQgetisnull(res, tup_num, field_num);
}
int PQgetlength(const PGresult* res, int tup_num, int field_num) {
  return libpq().PQgetlength(res, tup_num, field_num);
}
char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
  return libpq().PQgetvalue(res, tup_num, field_num);
}
int PQnfields(const PGresult* res) { return libpq().PQnfields(res); }
int PQntuples(const PGresult* res) { return libpq().PQntuples(res); }
char* PQresultErrorField(const PGresult* res, int fieldcode) {
  return libpq().PQresultErrorField(res, fieldcode);
}
ExecStatusType PQresultStatus(const PGresult* res) { return libpq().PQresultStatus(res); }
int PQserverVersion(const PGconn* conn) { return libpq().PQserverVersion(conn); }
PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
  return libpq().PQsetNoticeProcessor(conn, proc, arg);
}
int PQsocket(const PGconn* conn) { return libpq().PQsocket(conn); }
ConnStatusType PQstatus(const PGconn* conn) { return libpq().PQstatus(conn); }
PGTransactionStatusType PQtransactionStatus(const PGconn* conn) { return libpq().PQtransactionStatus(conn); }

}  // extern "C"
