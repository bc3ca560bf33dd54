#include "firebird/SQLConnection.h"

#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/CharSets.h"
#include "base/Errors.h"
#include "base/Files.h"
#include "base/IniFile.h"
#include "base/SettingsFiles.h"
#include "firebird/FbSession.h"

using namespace Firebird;

namespace tabwell {

namespace {

SettingsFile FindConnectionFile() {
    return FindSettingsFile(SettingsPlaces::OfProcess("TABWELL_CONNECTION_FILE"), "dbxconnections.ini");
}

SettingsFile FindDriverFile() {
    return FindSettingsFile(SettingsPlaces::OfProcess("TABWELL_DRIVER_FILE"), "dbxdrivers.ini");
}

bool IsTrue(const std::string& v) {
    return UpperAscii(Trim(v)) == "TRUE";
}

using GetMasterFunc = IMaster* (*)();

/// The database to attach, which the settings must name.
std::string DatabaseOf(const TStringList& params) {
    std::string database = Trim(params.Values("Database"));
    if (database.empty()) throw TabwellError("Missing Database property");
    return database;
}

/// Loads the client library and the vendor library it needs; gives the client's master interface.
// Libraries stay loaded for the rest of the run: the client does not support being unloaded.
IMaster* LoadClient(const std::string& libraryName, const std::string& getDriverFunc,
                    const std::string& vendorLib) {
    void* lib = dlopen(Trim(libraryName).c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!lib) throw TabwellError(Fmt("Unable to Load %s", libraryName));
    auto getMaster = reinterpret_cast<GetMasterFunc>(dlsym(lib, Trim(getDriverFunc).c_str()));
    if (!getMaster) throw TabwellError(Fmt("Unable to Find Procedure %s", getDriverFunc));
    void* vendor = dlopen(vendorLib.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!vendor) throw TabwellError(Fmt("Unable to Load %s", vendorLib));
    IMaster* master = getMaster();
    if (!master) throw TabwellError(Fmt("Unable to Load %s", vendorLib));
    return master;
}

/// Options of the attachment and its transactions, from the settings.
// A value that is not a number leaves its default.
SessionSettings ReadSessionSettings(const TStringList& params, const std::string& driverName) {
    SessionSettings s;
    std::string dialect = Trim(params.Values("SQLDialect"));
    if (!dialect.empty()) {
        try {
            s.Dialect = static_cast<unsigned>(std::stoul(dialect));
        } catch (...) {
            s.Dialect = 3;
        }
    }
    std::string wait = params.Values("WaitOnLocks");
    s.WaitOnLocks = params.IndexOfName("WaitOnLocks") < 0 ? true : IsTrue(wait);
    std::string iso = UpperAscii(Trim(params.Values(driverName + " TransIsolation")));
    if (iso == "REPEATABLEREAD")
        s.Isolation = SessionSettings::Isolation::RepeatableRead;
    else if (iso == "DIRTYREAD")
        s.Isolation = SessionSettings::Isolation::DirtyRead;
    s.TrimChar = IsTrue(params.Values("Trim Char"));
    std::string blob = Trim(params.Values("BlobSize"));
    s.BlobSize = -1;
    if (!blob.empty()) {
        try {
            s.BlobSize = std::stoll(blob);
        } catch (...) {
            s.BlobSize = -1;
        }
    }
    return s;
}

/// Fills the attachment's parameter block (user, password, role, character set, dialect, timeout).
void BuildAttachParams(XpbBuilder& dpb, StatusGuard& g, const TStringList& params, const SessionSettings& s) {
    std::string user = Trim(params.Values("User_Name"));
    std::string password = params.Values("Password");
    std::string role = Trim(params.Values("RoleName"));
    std::string charset = Trim(params.Values("ServerCharSet"));
    if (!user.empty()) dpb->insertString(g.get(), isc_dpb_user_name, user.c_str());
    if (!password.empty()) dpb->insertString(g.get(), isc_dpb_password, password.c_str());
    if (!role.empty()) dpb->insertString(g.get(), isc_dpb_sql_role_name, role.c_str());
    if (!charset.empty()) dpb->insertString(g.get(), isc_dpb_lc_ctype, charset.c_str());
    dpb->insertInt(g.get(), isc_dpb_sql_dialect, static_cast<int>(s.Dialect));
    std::string timeout = Trim(params.Values("Connection Timeout"));
    if (!timeout.empty()) {
        try {
            dpb->insertInt(g.get(), isc_dpb_connect_timeout, std::stoi(timeout));
        } catch (const std::exception&) {
        }
    }
}

/// Attaches to `database`; a refusal of the client or the server is thrown as the database error text.
std::unique_ptr<FbSession> Attach(IMaster* master, const std::string& database, const TStringList& params,
                                  const SessionSettings& s) {
    IUtil* util = master->getUtilInterface();
    try {
        StatusGuard g(master);
        IAttachment* att;
        {
            XpbBuilder dpb(util, g, IXpbBuilder::DPB);
            BuildAttachParams(dpb, g, params, s);
            FbRef<IProvider> prov(master->getDispatcher());
            att = prov->attachDatabase(g.get(), database.c_str(), dpb->getBufferLength(g.get()),
                                       dpb->getBuffer(g.get()));
        }
        return std::make_unique<FbSession>(master, att, s);
    } catch (const FbException& e) {
        RaiseDatabaseError(util, e.getStatus());
    }
}

} // namespace

TSQLConnection::TSQLConnection(std::string name) : Name(std::move(name)) {
    SettingsFile found = FindConnectionFile();
    ConnectionFile = found.Path;
    lookAgain_ = !found.Found && found.Candidates.size() > 1;
}

TSQLConnection::~TSQLConnection() = default;

void TSQLConnection::Close() {
    session_.reset();
    paramsLoaded_ = false;
}

void TSQLConnection::dropSession() {
    session_.reset();
}

std::string TSQLConnection::DatabaseFile() const {
    if (!paramsLoaded_) return {};
    std::string db = Trim(Params.Values("Database"));
    bool remote = false;
    for (const char* scheme : {"inet://", "inet4://", "inet6://", "xnet://", "wnet://"}) {
        if (db.rfind(scheme, 0) != 0) continue;
        db = db.substr(std::string(scheme).size());
        size_t slash = db.find('/');
        db = slash == std::string::npos ? std::string() : db.substr(slash + 1);
        remote = true;
        break;
    }
    // "host:path" or "host/port:path"; a one-letter "host" is a drive.
    size_t colon = db.find(':');
    if (!remote && colon != std::string::npos && colon > 1) {
        db = db.substr(colon + 1);
        remote = true;
    }
    if (db.empty() || (remote && db[0] != '/')) return {};
    return FullPath(db);
}

void TSQLConnection::loadSettings() {
    if (paramsLoaded_ || !LoadParamsOnConnect) return;
    if (ConnectionName.empty()) throw TabwellError("Connection name missing");
    if (lookAgain_) {
        // None of the places held the file at start-up: the operator may have
        // put it in any of them since.
        SettingsFile found = FindConnectionFile();
        ConnectionFile = found.Path;
        lookAgain_ = !found.Found;
    }
    if (!std::filesystem::exists(ConnectionFile))
        throw TabwellError(Fmt("Driver/Connection Registry File '%s' not found", ConnectionFile));
    IniFile conn = LoadSettingsFile(ConnectionFile);
    Params.Clear();
    for (const auto& l : conn.SectionLines(ConnectionName))
        Params.Add(l);
    paramsLoaded_ = true;
    const std::string exposed =
        PasswordFileExposure("connections file", ConnectionFile, !Params.Values("Password").empty());
    if (!exposed.empty()) warn(exposed, "WARNING: ");
}

void TSQLConnection::readDriver() {
    if (!LoadParamsOnConnect) {
        // Settings given by their owner (a shop of the shops file) name their driver themselves.
        DriverName = Trim(Params.Values("DriverName"));
        if (DriverName.empty()) throw TabwellError("Missing DriverName property");
        readDriverSection(DriverName);
        return;
    }
    IniFile conn = LoadSettingsFile(ConnectionFile);
    DriverName = conn.ReadString(ConnectionName, "DriverName");
    if (DriverName.empty()) throw TabwellError("Missing DriverName property");
    readDriverSection(DriverName);
}

void TSQLConnection::readDriverSection(const std::string& driverName) {
    SettingsFile found = FindDriverFile();
    DriverFile = found.Path;
    // No drivers file is no section: the libraries are then not set.
    IniFile drivers = found.Found ? LoadSettingsFile(DriverFile) : IniFile();
    LibraryName = drivers.ReadString(driverName, "LibraryName");
    VendorLib = Trim(drivers.ReadString(driverName, "VendorLib"));
    GetDriverFunc = drivers.ReadString(driverName, "GetDriverFunc");
    if (LibraryName.empty() || VendorLib.empty())
        throw ComponentError(Name, "DLL/Shared Library Name not Set");
}

void TSQLConnection::warn(const std::string& text, const char* stderrPrefix) {
    if (OnWarning)
        OnWarning(text);
    else
        std::fprintf(stderr, "%s%s\n", stderrPrefix, text.c_str());
}

void TSQLConnection::setUpSession() {
    session_->SetWarningSink([this](const std::string& w) { warn(w, "Warning: "); });
    try {
        session_->SetUpText(LocaleCharSet());
    } catch (const TabwellError&) {
        session_.reset();
        throw;
    }
    // The client installs interrupt and terminate handlers that start its
    // own shutdown instead of ending the process; an operator's or a
    // script's kill must end the program, and the system then releases the
    // database file.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

void TSQLConnection::Open() {
    // A session stays until Close, or until a use of it finds the connection
    // lost (WithSession gives it up then).
    if (session_) return;
    loadSettings();
    readDriver();
    std::string database = DatabaseOf(Params);
    IMaster* master = LoadClient(LibraryName, GetDriverFunc, VendorLib);
    session_ = Attach(master, database, Params, ReadSessionSettings(Params, DriverName));
    setUpSession();
    if (AfterConnect) AfterConnect();
}

FbSession& TSQLConnection::Session() {
    Open();
    return *session_;
}

void TSQLConnection::nameList(const std::string& sql, const std::string* arg,
                              std::vector<std::string>& list) {
    Open(); // a failed connect is the caller's; a failed query leaves the list
    std::vector<std::string> names;
    try {
        WithSession([&](FbSession& s) {
            FbTransaction tra = s.StartTransaction(true);
            FbStatement stmt(s, tra.get(), sql);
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
                while (!n.empty() && n.back() == ' ')
                    n.pop_back();
                names.push_back(std::move(n));
            }
        });
    } catch (const DatabaseError&) {
        return;
    }
    list.clear();
    for (auto& n : names)
        if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(std::move(n));
}

void TSQLConnection::GetTableNames(std::vector<std::string>& list) {
    nameList("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
             "ORDER BY RDB$RELATION_NAME",
             nullptr, list);
}

void TSQLConnection::GetFieldNames(const std::string& table, std::vector<std::string>& list) {
    // The name is compared as the metadata stores it, padded or not.
    nameList("SELECT RDB$FIELD_NAME FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = CAST(? AS "
             "VARCHAR(255)) "
             "ORDER BY RDB$FIELD_POSITION",
             &table, list);
}

std::string TSQLConnection::ClientVersion() {
    // A fresh installation has no connections file yet: the design-time
    // driver then names the section of the drivers file.
    std::string driverName = DriverName;
    SettingsFile conn = FindConnectionFile();
    if (conn.Found) {
        std::string named = LoadSettingsFile(conn.Path).ReadString(ConnectionName, "DriverName");
        if (!named.empty()) driverName = named;
    }
    readDriverSection(driverName);
    IMaster* master = LoadClient(LibraryName, GetDriverFunc, VendorLib);
    unsigned v = master->getUtilInterface()->getClientVersion();
    std::string text = std::to_string(v >> 8) + "." + std::to_string(v & 0xFF);
    // The file the name resolved to: its name carries the full release
    // (libfbclient.so.3.0.11), which the client itself reports only as major.minor.
    std::string file = Trim(LibraryName);
    link_map* map = nullptr;
    void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib && dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) {
        std::error_code ec;
        auto real = std::filesystem::canonical(map->l_name, ec);
        file = ec ? map->l_name : real.string();
    }
    return text + " (" + file + ")";
}

} // namespace tabwell
