/*
 * Turns a named section of the connections file into a live Firebird attachment, and lists table
 * and field names through it. Open copies the connection's settings into Params, looks up the
 * driver's section in a second file, loads the two libraries named there, gets the client's master
 * interface from the entry point and attaches, leaving the result in session_. Session calls Open
 * on each use, so callers connect on demand and get a new attachment once the old one is known to
 * be lost. The name queries go through Session too, each in its own transaction.
 */
#include "db/SQLConnection.h"

#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "db/CharSets.h"
#include "db/Errors.h"
#include "db/FbSession.h"
#include "db/IniFile.h"

using namespace Firebird;

namespace tabwell {

std::string ProgramDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the default settings files are looked for in the working
    // directory.
    if (ec) return ".";
    return exe.parent_path().string();
}

namespace {

std::string SettingsFile(const char* envName, const char* defaultName) {
    const char* env = std::getenv(envName);
    // A variable that is set but empty counts as unset.
    if (env && *env) return env;
    return ProgramDirectory() + "/" + defaultName;
}

bool IsTrue(const std::string& v) {
    return UpperAscii(Trim(v)) == "TRUE";
}

/// The connections file holds the password in the clear, as its format
/// requires; like the PostgreSQL client with its password file, say so when
/// others may read it. The connect goes on.
void WarnIfPasswordExposed(const std::string& file, const std::string& password) {
    struct stat info {};
    // stat follows symbolic links, so the permissions judged are those of the file that is
    // actually read.
    if (password.empty() || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    // Mode 0640 leaves 0040 after the mask and warns; 0600 leaves 0 and stays silent.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    std::fprintf(
        stderr,
        "WARNING: connections file \"%s\" has group or world access; permissions should be u=rw (0600) "
        "or less\n",
        file.c_str());
}

using GetMasterFunc = IMaster* (*)();

} // namespace

TSQLConnection::TSQLConnection(std::string name)
    : Name(std::move(name)), ConnectionFile(SettingsFile("TABWELL_CONNECTION_FILE", "dbxconnections.ini")) {}

TSQLConnection::~TSQLConnection() = default;

// Clearing paramsLoaded_ makes the next Open read the section again. The reconnect inside Open
// drops only session_, so it keeps the Params already loaded.
void TSQLConnection::Close() {
    session_.reset();
    paramsLoaded_ = false;
}

void TSQLConnection::Open() {
    if (session_) {
        if (!session_->Lost()) return;
        // The server dropped the attachment: connect again with the settings already copied.
        session_.reset();
    }
    // 1. The settings, once per connection.
    if (!paramsLoaded_ && LoadParamsOnConnect) {
        if (ConnectionName.empty()) throw TabwellError("Connection name missing");
        if (!std::filesystem::exists(ConnectionFile))
            throw TabwellError(Fmt("Driver/Connection Registry File '%s' not found", ConnectionFile));
        IniFile conn = IniFile::Load(ConnectionFile);
        Params.Clear();
        for (const auto& l : conn.SectionLines(ConnectionName))
            Params.Add(l);
        paramsLoaded_ = true;
        WarnIfPasswordExposed(ConnectionFile, Params.Values("Password"));
    }
    // 2. The driver's name, read again from the file at every attempt.
    IniFile conn = IniFile::Load(ConnectionFile);
    // This runs even when LoadParamsOnConnect is off and Params was filled by the caller, so
    // ConnectionName must still name a section that has a DriverName.
    DriverName = conn.ReadString(ConnectionName, "DriverName");
    if (DriverName.empty()) throw TabwellError("Missing DriverName property");
    // 3. The driver's section.
    DriverFile = SettingsFile("TABWELL_DRIVER_FILE", "dbxdrivers.ini");
    IniFile drivers = IniFile::Load(DriverFile);
    LibraryName = drivers.ReadString(DriverName, "LibraryName");
    VendorLib = Trim(drivers.ReadString(DriverName, "VendorLib"));
    GetDriverFunc = drivers.ReadString(DriverName, "GetDriverFunc");
    if (LibraryName.empty() || VendorLib.empty())
        throw ComponentError(Name, "DLL/Shared Library Name not Set");
    // 4.
    std::string database = Trim(Params.Values("Database"));
    if (database.empty()) throw TabwellError("Missing Database property");
    // 5. The client library and its entry point. Libraries stay loaded for the
    // rest of the run: the client does not support being unloaded.
    void* lib = dlopen(Trim(LibraryName).c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!lib) throw TabwellError(Fmt("Unable to Load %s", LibraryName));
    auto getMaster = reinterpret_cast<GetMasterFunc>(dlsym(lib, Trim(GetDriverFunc).c_str()));
    if (!getMaster) throw TabwellError(Fmt("Unable to Find Procedure %s", GetDriverFunc));
    // 6. The vendor library the driver needs.
    void* vendor = dlopen(VendorLib.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!vendor) throw TabwellError(Fmt("Unable to Load %s", VendorLib));
    IMaster* master = getMaster();
    if (!master) throw TabwellError(Fmt("Unable to Load %s", VendorLib));

    // 7. Options of the attachment and its transactions.
    SessionSettings s;
    std::string dialect = Trim(Params.Values("SQLDialect"));
    if (!dialect.empty()) {
        try {
            // stoul accepts leading digits, so "1x" gives 1; text without a number throws and
            // falls back to 3.
            s.Dialect = static_cast<unsigned>(std::stoul(dialect));
        } catch (...) {
            s.Dialect = 3;
        }
    }
    std::string wait = Params.Values("WaitOnLocks");
    // Values returns "" for a missing line and for an empty one, so IndexOfName tells them apart:
    // a missing line means wait, while "WaitOnLocks=" means do not wait.
    s.WaitOnLocks = Params.IndexOfName("WaitOnLocks") < 0 ? true : IsTrue(wait);
    // The key carries the driver's name in front: with DriverName "Abc" the line read is "Abc
    // TransIsolation=...". An unrecognised value leaves read committed in force.
    std::string iso = UpperAscii(Trim(Params.Values(DriverName + " TransIsolation")));
    if (iso == "REPEATABLEREAD")
        s.Isolation = SessionSettings::Isolation::RepeatableRead;
    else if (iso == "DIRTYREAD")
        s.Isolation = SessionSettings::Isolation::DirtyRead;
    s.TrimChar = IsTrue(Params.Values("Trim Char"));
    std::string blob = Trim(Params.Values("BlobSize"));
    s.BlobSize = -1;
    if (!blob.empty()) {
        try {
            s.BlobSize = std::stoll(blob);
        } catch (...) {
            s.BlobSize = -1;
        }
    }

    // This wrapper turns a failed client call into an FbException, which is why the calls below
    // check no status. It is not released by scope, so each way out has to dispose it.
    ThrowStatusWrapper st(master->getStatus());
    IXpbBuilder* dpb = nullptr;
    try {
        dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
        std::string user = Trim(Params.Values("User_Name"));
        // Unlike its neighbours the password is not trimmed here, so blanks in a value that the
        // caller put into Params are kept; values from the file were already trimmed by Parse.
        std::string password = Params.Values("Password");
        std::string role = Trim(Params.Values("RoleName"));
        std::string charset = Trim(Params.Values("ServerCharSet"));
        if (!user.empty()) dpb->insertString(&st, isc_dpb_user_name, user.c_str());
        if (!password.empty()) dpb->insertString(&st, isc_dpb_password, password.c_str());
        if (!role.empty()) dpb->insertString(&st, isc_dpb_sql_role_name, role.c_str());
        if (!charset.empty()) dpb->insertString(&st, isc_dpb_lc_ctype, charset.c_str());
        dpb->insertInt(&st, isc_dpb_sql_dialect, static_cast<int>(s.Dialect));
        std::string timeout = Trim(Params.Values("Connection Timeout"));
        if (!timeout.empty()) {
            try {
                // A timeout that is not a number is left out of the block, and the attach goes on
                // without one.
                dpb->insertInt(&st, isc_dpb_connect_timeout, std::stoi(timeout));
            } catch (const std::exception&) {
            }
        }
        // 8. Attach.
        FbRef<IProvider> prov(master->getDispatcher());
        IAttachment* att =
            prov->attachDatabase(&st, database.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
        dpb->dispose();
        // The null tells the handler below that the builder is already disposed; a second dispose
        // would touch freed memory.
        dpb = nullptr;
        session_ = std::make_unique<FbSession>(master, att, s);
        // OnWarning is looked up when a warning arrives, not now, so a handler assigned after
        // connecting is still used.
        session_->SetWarningSink([this](const std::string& w) {
            if (OnWarning)
                OnWarning(w);
            else
                std::fprintf(stderr, "Warning: %s\n", w.c_str());
        });
        try {
            session_->SetUpText(LocaleCharSet());
        } catch (const TabwellError&) {
            // A session whose text setup failed must not stay in session_, or the next Open would
            // take it for a working one and return early. The status is disposed here because this
            // exception type bypasses the FbException handler below.
            session_.reset();
            st.dispose();
            throw;
        }
        // The client installs interrupt and terminate handlers that start its
        // own shutdown instead of ending the process; an operator's or a
        // script's kill must end the program, and the system then releases the
        // database file.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    } catch (const FbException& e) {
        if (dpb) dpb->dispose();
        // RaiseDatabaseError does not return, so the cleanup has to come first; the copy carries
        // the error details past the disposal of st.
        FbException copy(e);
        st.dispose();
        RaiseDatabaseError(master->getUtilInterface(), copy.getStatus());
    }
    // Done before AfterConnect, so a handler that throws leaks no status. session_ is already set
    // by then, so a handler may call Session() without starting a second connect.
    st.dispose();
    // 10.
    if (AfterConnect) AfterConnect();
}

// A reference from an earlier call dangles once Open replaces a lost session or Close drops it, so
// fetch it anew rather than storing it.
FbSession& TSQLConnection::Session() {
    Open();
    return *session_;
}

namespace {

// Runs a metadata query; leaves `list` as it was when the query fails.
void NameList(TSQLConnection& c, const std::string& sql, const std::string* arg,
              std::vector<std::string>& list) {
    // Kept outside the try: a failed connect reaches the caller, while a failed query is swallowed
    // below.
    FbSession& s = c.Session();
    std::vector<std::string> names;
    try {
        FbTransaction tra = s.StartTransaction(true);
        FbStatement stmt(s, tra.get(), sql);
        // params holds a pointer to p, so p is declared at this level to outlive the Bind call.
        TParam p;
        std::vector<const TParam*> params;
        if (arg) {
            p.Name = "NAME";
            p.SetValue(Variant::FromString(*arg));
            params.push_back(&p);
        }
        stmt.Bind(params, tra.get());
        auto defs = stmt.ResultFields();
        RowStore rows;
        stmt.FetchAll(tra.get(), defs, rows);
        tra.commit();
        for (size_t i = 0; i < rows.size(); ++i) {
            RowDecoder d(defs, rows.row(i));
            std::string n(d.raw(0));
            // Names stored in fixed-width columns come back padded with blanks: "ITEMS   " becomes
            // "ITEMS".
            while (!n.empty() && n.back() == ' ')
                n.pop_back();
            names.push_back(std::move(n));
        }
    } catch (const DatabaseError&) {
        // By now tra has been destroyed uncommitted and so rolled back, and the names collected so
        // far are dropped.
        return;
    }
    list.clear();
    for (auto& n : names)
        if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(std::move(n));
}

} // namespace

// COALESCE counts a null system flag as 0, so such relations are listed too. Views are included,
// since RDB$RELATIONS holds them beside the tables.
void TSQLConnection::GetTableNames(std::vector<std::string>& list) {
    NameList(*this,
             "SELECT RDB$RELATION_NAME FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
             "ORDER BY RDB$RELATION_NAME",
             nullptr, list);
}

// The table name travels as a bound parameter, so quotes in it need no escaping. An unknown table
// is no failure: the query returns no rows and the list ends up empty.
void TSQLConnection::GetFieldNames(const std::string& table, std::vector<std::string>& list) {
    // The name is compared as the metadata stores it, padded or not.
    NameList(*this,
             "SELECT RDB$FIELD_NAME FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = CAST(? AS "
             "VARCHAR(255)) "
             "ORDER BY RDB$FIELD_POSITION",
             &table, list);
}

} // namespace tabwell
