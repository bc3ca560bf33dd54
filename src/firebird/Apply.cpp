// Writing a client table's change log back to its table.
#include <optional>
#include <string_view>
#include <tuple>

#include "base/Errors.h"
#include "firebird/FbSession.h"
#include "firebird/KeyWhere.h"
#include "firebird/SQLConnection.h"
#include "firebird/SQLDataSet.h"
#include "firebird/SqlNames.h"
#include "table/ClientDataSet.h"

namespace tabwell {

namespace {

/// A change the database refused, with the server's reason.
struct Refusal {
    std::string text;
};

// isc_sing_select_err: "multiple rows in singleton select".
constexpr long kIscSingSelectErr = 335544652;

bool SameValue(const RowDecoder& a, const RowDecoder& b, size_t f) {
    if (a.isNull(f) != b.isNull(f)) return false;
    return a.isNull(f) || a.raw(f) == b.raw(f);
}

// Compared in the WHERE part: no BLOBs, nothing of 8192 bytes or more, no expressions.
bool InWhere(const FieldDef& d) {
    if (IsBlobType(d.DataType) || d.ReadOnly) return false;
    if (d.DataType == FieldType::String && d.Size >= 8191) return false;
    return true;
}

struct Statement {
    std::string sql;
    std::vector<TParam> params;
    void add(const Variant& v, const FieldDef& d) {
        TParam p;
        p.Name = d.Name;
        p.DataType = v.isNull() ? Variant::Kind::String : v.kind();
        p.Value = v;
        p.Bound = true;
        params.push_back(std::move(p));
    }
};

// The WHERE part: every compared column holds its old value, a null one
// being null.
bool BuildWhere(const std::vector<FieldDef>& defs, const RowDecoder& old, Statement& st) {
    std::vector<KeyTerm> terms;
    for (size_t f = 0; f < defs.size(); ++f) {
        if (!InWhere(defs[f])) continue;
        terms.push_back({QuoteExactName(defs[f].Name)});
        st.add(old.value(f), defs[f]);
    }
    if (terms.empty()) return false;
    st.sql += " WHERE " + KeyWhere(terms);
    return true;
}

// The inputs of an EXECUTE BLOCK, each declared as its column's own type, so
// each value reaches the column as a statement of its own would send it.
struct BlockInputs {
    std::string qtable;
    std::string declared;
    std::vector<TParam> params;
    // An input declared as column `d`, holding `v`; its name in the text.
    std::string add(const Variant& v, const FieldDef& d) {
        value(v, d.Name);
        return declare("TYPE OF COLUMN " + qtable + "." + QuoteExactName(d.Name));
    }
    // A number the block's text reads (a row's kind, its changed columns).
    std::string addNumber(int64_t v) {
        number(v);
        return declare("BIGINT");
    }
    // A row's identity as a lookup read it: where the row lies and the
    // version read, two inputs (nulls for none); their names in the text.
    std::pair<std::string, std::string> addIdentity(const RowIdentity* id) {
        identity(id);
        return {declare("CHAR(8) CHARACTER SET OCTETS", 2), declare("BIGINT")};
    }
    // The values alone, for a text kept from an earlier block, in the order
    // the calls above would give them. A value is named after its column,
    // the name its refusal gives.
    void value(const Variant& v, const std::string& name, Variant::Kind nullKind = Variant::Kind::String) {
        TParam& p = params.emplace_back();
        p.Name = name;
        p.DataType = v.isNull() ? nullKind : v.kind();
        p.Value = v;
        p.Bound = true;
    }
    void number(int64_t v) { value(Variant::FromLargeInt(v), "P" + std::to_string(params.size() + 1)); }
    void identity(const RowIdentity* id) {
        value(id ? Variant::FromString(id->dbKey) : Variant::Null(), "RDB$DB_KEY");
        value(id ? Variant::FromLargeInt(id->version) : Variant::Null(), "RDB$RECORD_VERSION",
              Variant::Kind::LargeInt);
    }

private:
    // Declares the input `back` places from the last as `type`, named after its place.
    std::string declare(const std::string& type, size_t back = 1) {
        const std::string name = "P" + std::to_string(params.size() - back + 1);
        declared += (declared.empty() ? "" : ", ") + name + " " + type + " = ?";
        return ":" + name;
    }
};

// An update of the row a lookup read, found where it lies, only while it
// is still the version read (any write since, even of the same values,
// makes another): no index to search, two values to compare.
std::string IdentityWhere(const std::pair<std::string, std::string>& id) {
    return "RDB$DB_KEY = " + id.first + " AND RDB$RECORD_VERSION = " + id.second;
}

// A change as a statement of a block: an INSERT, or an UPDATE of the columns
// it alters where every compared column holds its old value. Empty for an
// update that alters nothing; a change no block statement can write (no
// compared column, a delete) throws.
std::string BlockWrite(const std::vector<FieldDef>& defs, const ChangeLogEntry& ch, BlockInputs& in,
                       const RowIdentity* id) {
    if (ch.kind == ChangeLogEntry::Kind::Insert) {
        RowDecoder now(defs, ch.newRow);
        std::string cols, values;
        for (size_t f = 0; f < defs.size(); ++f) {
            if (defs[f].ReadOnly) continue;
            cols += (cols.empty() ? "" : ",") + QuoteExactName(defs[f].Name);
            values += (values.empty() ? "" : ",") + in.add(now.value(f), defs[f]);
        }
        if (cols.empty()) throw TabwellError("a change the block cannot write");
        return "INSERT INTO " + in.qtable + " (" + cols + ") VALUES (" + values + ")";
    }
    if (ch.kind != ChangeLogEntry::Kind::Modify) throw TabwellError("a change the block cannot write");
    RowDecoder old(defs, ch.oldRow), now(defs, ch.newRow);
    std::string sets, where;
    for (size_t f = 0; f < defs.size(); ++f)
        if (!defs[f].ReadOnly && !SameValue(old, now, f))
            sets += (sets.empty() ? "" : ", ") + QuoteExactName(defs[f].Name) + " = " +
                    in.add(now.value(f), defs[f]);
    if (sets.empty()) return {};
    if (id) return "UPDATE " + in.qtable + " SET " + sets + " WHERE " + IdentityWhere(in.addIdentity(id));
    for (size_t f = 0; f < defs.size(); ++f)
        if (InWhere(defs[f]))
            where += (where.empty() ? "" : " AND ") + QuoteExactName(defs[f].Name) +
                     " IS NOT DISTINCT FROM " + in.add(old.value(f), defs[f]);
    if (where.empty()) throw TabwellError("a change the block cannot write");
    return "UPDATE " + in.qtable + " SET " + sets + " WHERE " + where;
}

// The columns a row's statement of a block writes: all but the read-only ones.
std::vector<size_t> WrittenColumns(const std::vector<FieldDef>& defs) {
    std::vector<size_t> cols;
    for (size_t f = 0; f < defs.size(); ++f)
        if (!defs[f].ReadOnly) cols.push_back(f);
    return cols;
}

// Whether a block's changes can each be written by one text, whatever the
// change: inputs say whether it inserts or updates and which columns it
// alters (a bit each, so at most 62 of them), and the update keeps every
// other column as it stands. Not with BLOB columns (each would be written
// back to itself) or without a compared column.
bool OneShapePerChange(const std::vector<FieldDef>& defs) {
    const std::vector<size_t> cols = WrittenColumns(defs);
    if (cols.empty() || cols.size() > 62) return false;
    bool compared = false;
    for (const FieldDef& d : defs) {
        if (!d.ReadOnly && IsBlobType(d.DataType)) return false;
        compared = compared || InWhere(d);
    }
    return compared;
}

// A change as a block's statement of one text for every change (see
// OneShapePerChange), `into` after each of its writes: a block of as many
// changes is prepared once, whatever its mix of inserts and updates and of
// the columns they alter. Empty for an update that alters nothing.
std::string SameShapeWrite(const std::vector<FieldDef>& defs, const ChangeLogEntry& ch, BlockInputs& in,
                           const std::string& into, bool identified, const RowIdentity* id) {
    const bool insert = ch.kind == ChangeLogEntry::Kind::Insert;
    if (!insert && ch.kind != ChangeLogEntry::Kind::Modify)
        throw TabwellError("a change the block cannot write");
    RowDecoder now(defs, ch.newRow);
    std::optional<RowDecoder> old;
    if (!insert) old.emplace(defs, ch.oldRow);
    const std::vector<size_t> cols = WrittenColumns(defs);
    int64_t altered = 0;
    if (!insert)
        for (size_t c = 0; c < cols.size(); ++c)
            if (!SameValue(*old, now, cols[c])) altered |= int64_t{1} << c;
    if (!insert && altered == 0) return {};
    const std::string kind = in.addNumber(insert ? 0 : 1), mask = in.addNumber(altered);
    std::string names, values, sets, where;
    for (size_t c = 0; c < cols.size(); ++c) {
        const FieldDef& d = defs[cols[c]];
        const std::string name = QuoteExactName(d.Name);
        const bool sent = insert || (altered >> c & 1) != 0;
        const std::string value = in.add(sent ? now.value(cols[c]) : Variant::Null(), d);
        names += (c ? "," : "") + name;
        values += (c ? "," : "") + value;
        sets += (c ? ", " : "") + name + " = IIF(BIN_AND(" + mask + ", " + std::to_string(int64_t{1} << c) +
                ") = 0, " + name + ", " + value + ")";
    }
    if (identified)
        where = IdentityWhere(in.addIdentity(insert ? nullptr : id));
    else
        for (size_t f = 0; f < defs.size(); ++f)
            if (InWhere(defs[f]))
                where += (where.empty() ? "" : " AND ") + QuoteExactName(defs[f].Name) +
                         " IS NOT DISTINCT FROM " + in.add(insert ? Variant::Null() : old->value(f), defs[f]);
    return "IF (" + kind + " = 0) THEN INSERT INTO " + in.qtable + " (" + names + ") VALUES (" + values +
           ")" + into + "; ELSE UPDATE " + in.qtable + " SET " + sets + " WHERE " + where + into;
}

// A block's text follows from its changes' kinds and the columns each
// update alters, never from their values: this names that much, so a block
// like an earlier one takes the earlier text and only gathers its values
// (building the text anew costs more than the server's run of the block).
// `sameShape` blocks differ only in their number of changes.
std::string BlockSignature(const std::string& qtable, const std::vector<FieldDef>& defs,
                           const std::vector<ChangeLogEntry>& changes,
                           const std::vector<const RowIdentity*>& ids, bool sameShape, bool identified,
                           bool returning, bool handlers) {
    std::string sig = qtable;
    for (const FieldDef& d : defs) {
        sig += '\0' + d.Name + '\0' + std::to_string(static_cast<int>(d.DataType)) + ',' +
               std::to_string(d.Size) + (d.ReadOnly ? "r" : "w");
    }
    sig += returning ? 'R' : '-';
    sig += handlers ? 'H' : '-';
    if (sameShape) return sig + (identified ? "V" : "S") + std::to_string(changes.size());
    sig += 'O';
    for (size_t i = 0; i < changes.size(); ++i) {
        const ChangeLogEntry& ch = changes[i];
        if (ch.kind == ChangeLogEntry::Kind::Insert) {
            sig += 'I';
            continue;
        }
        sig += ch.kind != ChangeLogEntry::Kind::Modify ? 'D' : ids[i] ? 'V' : 'U';
        if (ch.kind != ChangeLogEntry::Kind::Modify) continue;
        RowDecoder old(defs, ch.oldRow), now(defs, ch.newRow);
        for (size_t f = 0; f < defs.size(); ++f)
            sig += !defs[f].ReadOnly && !SameValue(old, now, f) ? '1' : '0';
    }
    return sig;
}

// The inputs of a change's statement in the order its text (BlockWrite, or
// SameShapeWrite when `sameShape`) reads them.
void BlockValues(const std::vector<FieldDef>& defs, const ChangeLogEntry& ch, bool sameShape, bool identified,
                 const RowIdentity* id, BlockInputs& in) {
    auto add = [&](const Variant& v, const FieldDef& d) { in.value(v, d.Name); };
    const bool insert = ch.kind == ChangeLogEntry::Kind::Insert;
    RowDecoder now(defs, ch.newRow);
    std::optional<RowDecoder> old;
    if (!insert) old.emplace(defs, ch.oldRow);
    if (!sameShape) {
        for (size_t f = 0; f < defs.size(); ++f)
            if (!defs[f].ReadOnly && (insert || !SameValue(*old, now, f))) add(now.value(f), defs[f]);
        if (!insert && id)
            in.identity(id);
        else if (!insert)
            for (size_t f = 0; f < defs.size(); ++f)
                if (InWhere(defs[f])) add(old->value(f), defs[f]);
        return;
    }
    const std::vector<size_t> cols = WrittenColumns(defs);
    int64_t altered = 0;
    if (!insert)
        for (size_t c = 0; c < cols.size(); ++c)
            if (!SameValue(*old, now, cols[c])) altered |= int64_t{1} << c;
    // As SameShapeWrite: an update that alters nothing has no statement.
    if (!insert && altered == 0) throw TabwellError("a change the block cannot write");
    in.number(insert ? 0 : 1);
    in.number(altered);
    for (size_t c = 0; c < cols.size(); ++c)
        add(insert || (altered >> c & 1) != 0 ? now.value(cols[c]) : Variant::Null(), defs[cols[c]]);
    if (identified)
        in.identity(insert ? nullptr : id);
    else
        for (size_t f = 0; f < defs.size(); ++f)
            if (InWhere(defs[f])) add(insert ? Variant::Null() : old->value(f), defs[f]);
}

// A failure inside a block ends with the lines naming the block's own
// statements ("At block line: 1, col: 131"), which a statement sent alone
// does not have: the server's words for the row are the lines before.
std::string WithoutBlockLines(std::string text) {
    for (;;) {
        const size_t nl = text.find_last_of('\n');
        std::string_view last = std::string_view(text).substr(nl == std::string::npos ? 0 : nl + 1);
        if (!last.empty() && last.front() == '-') last.remove_prefix(1);
        constexpr std::string_view kBlockLine = "At block line: ";
        if (nl == std::string::npos || last.substr(0, kBlockLine.size()) != kBlockLine) return text;
        text.erase(nl);
    }
}

// Rows a run writes one after another in one transaction (the host of the
// autonomous ones, or a journalled run's, committed retaining) before that
// transaction is committed and another started: a transaction kept open
// holds back the server's garbage collection.
constexpr int kRowsPerTransaction = 100;

} // namespace

FbTransaction& TDataSetProvider::rowTransaction(FbSession& s) {
    forgetOtherSession(s);
    // The host of autonomous rows holds nothing of its own: committed
    // between rows once it has served its share.
    if (rowTx_ && *rowTx_ && rowTxRows_ >= kRowsPerTransaction) rowTx_->commit();
    if (!rowTx_ || !*rowTx_) {
        rowTx_ = std::make_unique<FbTransaction>(s.StartTransaction());
        rowTxRows_ = 0;
    }
    return *rowTx_;
}

std::vector<int> TDataSetProvider::ApplyBlock(const std::vector<FieldDef>& defs,
                                              const std::vector<ChangeLogEntry>& changes,
                                              const std::vector<RowIdentity>& identities) {
    if (!batch_) throw TabwellError("a block of changes commits through the batch");
    const std::string table = TableNameFromCommandText(DataSet->CommandText);
    if (table.empty()) throw TabwellError("Unable to resolve records.  Table name not found.");
    // A journalled batch learns each written row as stored from the block
    // itself: each change's outputs are its result, then every field of the
    // row its write returned (the journal notes them before the commit).
    const bool returning = static_cast<bool>(Written);
    const std::string qtable = QuoteTableName(table);
    // An update whose row the lookup identified is written by that identity.
    std::vector<const RowIdentity*> ids(changes.size(), nullptr);
    bool identified = true; // every update identified: one text writes them so
    for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].kind != ChangeLogEntry::Kind::Modify) continue;
        if (i < identities.size() && identities[i].known()) ids[i] = &identities[i];
        identified = identified && ids[i];
    }
    auto storedOutputs = [&](const std::string& r) {
        std::string outs, into;
        for (size_t f = 0; f < defs.size(); ++f) {
            const std::string name = r + "_" + std::to_string(f + 1);
            outs += ", " + name + " TYPE OF COLUMN " + qtable + "." + QuoteExactName(defs[f].Name);
            into += (into.empty() ? " RETURNING " : ", ") + QuoteExactName(defs[f].Name);
        }
        into += " INTO ";
        for (size_t f = 0; f < defs.size(); ++f)
            into += (f ? ", :" : ":") + r + "_" + std::to_string(f + 1);
        return std::make_pair(outs, into);
    };
    auto build = [&](bool sameShape, bool handlers, BlockInputs& in) {
        in.qtable = qtable;
        std::string outputs, body;
        for (size_t i = 0; i < changes.size(); ++i) {
            const std::string r = "R" + std::to_string(i + 1);
            outputs += (outputs.empty() ? "" : ", ") + r + " INTEGER";
            std::string outs, into;
            if (returning) std::tie(outs, into) = storedOutputs(r);
            outputs += outs;
            std::string sql = sameShape ? SameShapeWrite(defs, changes[i], in, into, identified, ids[i])
                                        : BlockWrite(defs, changes[i], in, ids[i]);
            if (sql.empty()) throw TabwellError("a change the block cannot write");
            if (!sameShape) sql += into;
            // With handlers the inner block is the change's savepoint: its
            // handler undoes the change alone. A change of several rows is
            // undone the same way, by an error of its own making (the
            // statement alone refuses it). Without them any error undoes the
            // whole block.
            const std::string check = r + " = ROW_COUNT; IF (" + r + " > 1) THEN " + r + " = 1 / 0; ";
            body += handlers ? "BEGIN " + sql + "; " + check + "WHEN ANY DO " + r + " = -1; END "
                             : sql + "; " + check;
        }
        // The last output marks where the last change's fields end.
        if (returning) outputs += ", TW_END INTEGER";
        return "EXECUTE BLOCK (" + in.declared + ") RETURNS (" + outputs + ") AS BEGIN " + body +
               (returning ? "TW_END = 0; " : "") + "SUSPEND; END";
    };
    // Each block's text follows its changes (inserts, updates, the columns
    // they alter), which costs the server a prepare of the whole block for
    // each new mix; rows of a regular mix reuse a few texts. Once a run has
    // prepared a few of them, its blocks take the text of one shape for
    // every change (a little more work a row, no prepare a block).
    BlockInputs in;
    const bool oneShape = OneShapePerChange(defs);
    bool sameShape = oneShape && blockShapes_ > kBlockShapesBeforeOne;
    // The block's text (a kept one when it is like an earlier block) and its inputs.
    auto textAndInputs = [&](bool handlers) {
        in = BlockInputs();
        std::string sig =
            BlockSignature(qtable, defs, changes, ids, sameShape, identified, returning, handlers);
        if (auto known = blockTexts_.find(sig); known != blockTexts_.end()) {
            for (size_t i = 0; i < changes.size(); ++i)
                BlockValues(defs, changes[i], sameShape, identified, ids[i], in);
            return known->second;
        }
        std::string sql = build(sameShape, handlers, in);
        if (!sameShape && oneShape && !cache_.count(sql) && ++blockShapes_ > kBlockShapesBeforeOne) {
            in = BlockInputs();
            sameShape = true;
            sql = build(true, handlers, in);
            sig = BlockSignature(qtable, defs, changes, ids, true, identified, returning, handlers);
        }
        if (blockTexts_.size() >= kMaxBlockTexts) blockTexts_.clear();
        blockTexts_.emplace(std::move(sig), sql);
        return sql;
    };
    const size_t perChange = returning ? defs.size() + 1 : 1;
    std::vector<int> results;
    auto run = [&](const std::string& sql) {
        results.clear();
        DataSet->SQLConnection->WithSession([&](FbSession& s) {
            WholeBlobsScope whole(s, WholeBlobs);
            FbTransaction& tra = batchTransaction(s);
            FbStatement& stmt = prepare(s, tra, sql);
            std::vector<FieldDef> out = stmt.ResultFields();
            if (out.size() != changes.size() * perChange + (returning ? 1 : 0))
                throw TabwellError("the block's outputs are not the changes'");
            // A returned row is the fields' own bytes only when each output is
            // of its field's type: checked before anything is written.
            if (returning)
                for (size_t i = 0; i < changes.size(); ++i)
                    for (size_t f = 0; f < defs.size(); ++f)
                        if (out[i * perChange + 1 + f].DataType != defs[f].DataType ||
                            out[i * perChange + 1 + f].Size != defs[f].Size)
                            throw TabwellError("the block's outputs are not the fields' types");
            std::vector<const TParam*> ptrs;
            for (const auto& p : in.params)
                ptrs.push_back(&p);
            stmt.Bind(ptrs, tra.get());
            RowStore rows;
            stmt.FetchAll(tra.get(), out, rows);
            if (rows.size() != 1)
                throw TabwellError("the block answered " + std::to_string(rows.size()) + " rows");
            RowDecoder d(out, rows.row(0));
            for (size_t i = 0; i < changes.size(); ++i)
                results.push_back(d.isNull(i * perChange) ? -1
                                                          : static_cast<int>(d.value(i * perChange).i64()));
            if (returning) {
                // Each change's fields lie between its result and the next
                // output (both integers, never null): copied as they are, under
                // a null map of their own.
                const size_t nf = defs.size(), mapBytes = (nf + 7) / 8;
                std::string row;
                for (size_t i = 0; i < changes.size(); ++i) {
                    if (results[i] != 1) continue;
                    const size_t base = i * perChange;
                    row.assign(mapBytes, '\0');
                    for (size_t f = 0; f < nf; ++f)
                        if (d.isNull(base + 1 + f))
                            row[f / 8] = static_cast<char>(row[f / 8] | (1u << (f % 8)));
                    const char* from = d.raw(base).data() + sizeof(int32_t);
                    const char* to = d.raw(base + perChange).data();
                    row.append(from, static_cast<size_t>(to - from));
                    Written(changes[i], row);
                }
            }
        });
    };
    // Most blocks have no refusal: sent first without a savepoint a change
    // (which costs the server about a tenth of the block), and only a block
    // refused as a whole is sent again with them, its refused changes then
    // answered -1 and its others written.
    try {
        run(textAndInputs(false));
    } catch (const ConnectionLostError&) {
        throw;
    } catch (const TabwellError&) {
        run(textAndInputs(true));
    }
    return results;
}

int TDataSetProvider::ApplyUpdates(TClientDataSet& source, int maxErrors, std::string& refusalText) {
    refusalText.clear();
    lastRefusal_ = FailureKind::None;
    if (source.ChangeLog().empty()) return 0;
    return DataSet->SQLConnection->WithSession([&](FbSession& s) {
        WholeBlobsScope whole(s, WholeBlobs);
        return applyChanges(s, source, maxErrors, refusalText);
    });
}

int TDataSetProvider::applyChanges(FbSession& s, TClientDataSet& source, int maxErrors,
                                   std::string& refusalText) {
    const auto& log = source.ChangeLog();
    // A run's row committed by itself, without a journal: one statement
    // writes and commits it.
    if (inRun_ && !batch_ && !Written && log.size() == 1)
        if (std::optional<int> refused = applyAlone(s, source.FieldDefs(), log[0], refusalText))
            return *refused;
    // A journalled run's row outside batches goes in the run's row
    // transaction, which its commit (retaining) keeps for the next row: the
    // row's own start is not waited for, and the write's outputs say the
    // transaction's number and whether it found its row.
    const bool retained = inRun_ && !batch_ && Written;
    // In a batch the changes join the batch's transaction under a savepoint,
    // which a refusal rolls back to: the batch's earlier rows stay.
    FbTransaction own;
    if (!batch_ && !retained) own = s.StartTransaction();
    FbTransaction& tra = batch_ ? batchTransaction(s) : retained ? rowTransaction(s) : own;
    try {
        return writeChanges(s, tra, source, maxErrors, refusalText, retained);
    } catch (...) {
        // Nothing of a row that failed to commit stays: the run's row
        // transaction goes with it, and the next row starts another.
        if (retained && rowTx_) rowTx_->rollback();
        throw;
    }
}

int TDataSetProvider::writeChanges(FbSession& s, FbTransaction& tra, TClientDataSet& source, int maxErrors,
                                   std::string& refusalText, bool retained) {
    const auto& log = source.ChangeLog();
    if (batch_) execute(s, tra, "SAVEPOINT TW_ROW");
    const std::vector<FieldDef>& defs = source.FieldDefs();
    std::string table = TableNameFromCommandText(DataSet->CommandText);
    int refused = 0;
    auto refuse = [&](const std::string& text, FailureKind kind = FailureKind::Structural) {
        if (refusalText.empty()) {
            refusalText = text;
            lastRefusal_ = kind;
        }
        ++refused;
    };

    // What a written row holds as stored: every field of the source, returned by the write itself.
    std::string returning;
    if (Written)
        for (const FieldDef& d : defs)
            returning += (returning.empty() ? " RETURNING " : ", ") + QuoteExactName(d.Name);
    // In the row transaction the write also says which transaction wrote
    // it, never null, and all nulls when an update found no row: no count
    // and no number asked for apart.
    if (retained) returning += ", CURRENT_TRANSACTION";
    long long number = 0;

    for (size_t i = 0; i < log.size(); ++i) {
        if (table.empty()) {
            refuse("Unable to resolve records.  Table name not found.");
            break;
        }
        const ChangeLogEntry& ch = log[i];
        Statement st;
        std::string qtable = QuoteTableName(table);
        if (ch.kind == ChangeLogEntry::Kind::Insert) {
            RowDecoder now(defs, ch.newRow);
            std::string cols, marks;
            for (size_t f = 0; f < defs.size(); ++f) {
                if (defs[f].ReadOnly) continue;
                if (!cols.empty()) {
                    cols += ",";
                    marks += ",";
                }
                cols += QuoteExactName(defs[f].Name);
                marks += "?";
                st.add(now.value(f), defs[f]);
            }
            st.sql = "INSERT INTO " + qtable + " (" + cols + ") VALUES (" + marks + ")" + returning;
        } else if (ch.kind == ChangeLogEntry::Kind::Modify) {
            RowDecoder old(defs, ch.oldRow), now(defs, ch.newRow);
            std::string sets;
            for (size_t f = 0; f < defs.size(); ++f) {
                if (defs[f].ReadOnly || SameValue(old, now, f)) continue;
                if (!sets.empty()) sets += ",";
                sets += QuoteExactName(defs[f].Name) + " = ?";
                st.add(now.value(f), defs[f]);
            }
            if (sets.empty()) continue; // nothing altered: written as it is
            st.sql = "UPDATE " + qtable + " SET " + sets;
            if (!BuildWhere(defs, old, st)) {
                refuse("Unable to find record.  No key specified");
                break;
            }
            st.sql += returning;
        } else {
            RowDecoder old(defs, ch.oldRow);
            st.sql = "DELETE FROM " + qtable;
            if (!BuildWhere(defs, old, st)) {
                refuse("Unable to find record.  No key specified");
                break;
            }
        }
        try {
            FbStatement& stmt = prepare(s, tra, st.sql);
            std::vector<const TParam*> ptrs;
            for (const auto& p : st.params)
                ptrs.push_back(&p);
            stmt.Bind(ptrs, tra.get());
            unsigned affected = stmt.Execute(tra.get(), !retained);
            if (retained && ch.kind != ChangeLogEntry::Kind::Delete) {
                const std::optional<long long> by = stmt.OutputInteger(static_cast<unsigned>(defs.size()));
                affected = by ? 1 : 0;
                if (by) number = *by;
            }
            if (affected == 0) {
                refuse("Record not found or changed by another user", FailureKind::RowGone);
            } else if (affected > 1) {
                if (!batch_) tra.rollback();
                refuse("Update affected more than 1 record.");
                break;
            } else if (Written && ch.kind != ChangeLogEntry::Kind::Delete) {
                Written(ch, stmt.OutputRow(tra.get(), defs));
            }
        } catch (const TextConversionError& e) {
            // A text the connection's character set cannot hold refuses its row, as the server would.
            refuse(e.what(), FailureKind::ValueRefused);
        } catch (const ConnectionLostError&) {
            // A lost connection is no refusal of this row: it ends the command.
            if (!inRun_) cache_.clear();
            throw;
        } catch (const DatabaseError& e) {
            if (!returning.empty() && e.hasCode(kIscSingSelectErr)) {
                // A write that returns its row may touch one row only: the
                // server refuses the second before the count could.
                if (!batch_) tra.rollback();
                refuse("Update affected more than 1 record.");
                break;
            }
            refuse(e.serverText(), Classify(e));
        }
        if (refused > maxErrors) break;
    }
    if (!inRun_) cache_.clear();
    if (batch_) {
        if (refused != 0) execute(s, tra, "ROLLBACK TO SAVEPOINT TW_ROW");
    } else if (refused == 0) {
        if (BeforeCommit) BeforeCommit(retained ? number : tra.Id());
        // The row transaction commits retaining, a new transaction on the
        // same handle, until it has written its share of rows; a snapshot
        // (repeatable read) it would keep is never retained.
        if (retained && ++rowTxRows_ < kRowsPerTransaction &&
            s.settings().Isolation != SessionSettings::Isolation::RepeatableRead)
            tra.commitRetaining();
        else
            tra.commit();
        if (AfterCommit) AfterCommit();
    } else if (tra) {
        // Nothing of a refused apply stays in the database.
        tra.rollback();
    }
    return refused;
}

std::optional<int> TDataSetProvider::applyAlone(FbSession& s, const std::vector<FieldDef>& defs,
                                                const ChangeLogEntry& ch, std::string& refusalText) {
    if (!aloneBlocks_) return std::nullopt;
    const std::string table = TableNameFromCommandText(DataSet->CommandText);
    if (table.empty()) return std::nullopt;
    // A BLOB input is made in the outer transaction; the engine lets the
    // autonomous one store it (a BLOB of an enclosing transaction), and
    // the row keeps it whatever becomes of the outer one.
    BlockInputs in;
    in.qtable = QuoteTableName(table);
    std::string write;
    try {
        write = BlockWrite(defs, ch, in, nullptr);
    } catch (const TabwellError&) {
        return std::nullopt; // refused as a statement of its own refuses it
    }
    if (write.empty()) return 0; // nothing altered: written as it is
    // The row's own transaction commits inside the statement (autonomous):
    // the statement answers once the row is committed or refused, in one
    // round trip, and its outer transaction holds nothing. A write of
    // several rows is undone there by an error of its own making and said
    // by the result 2; any other failure is raised again as the server
    // gave it (the autonomous transaction rolled back first).
    const std::string sql = "EXECUTE BLOCK (" + in.declared +
                            ") RETURNS (TW_R INTEGER) AS BEGIN BEGIN IN AUTONOMOUS TRANSACTION DO BEGIN " +
                            write +
                            "; TW_R = ROW_COUNT; IF (TW_R > 1) THEN TW_R = 1 / 0; END WHEN ANY DO BEGIN IF "
                            "(TW_R > 1) THEN TW_R = 2; ELSE EXCEPTION; END END SUSPEND; END";
    FbTransaction& host = rowTransaction(s);
    FbStatement* stmt = nullptr;
    try {
        stmt = &prepare(s, host, sql);
    } catch (const ConnectionLostError&) {
        throw;
    } catch (const TabwellError&) {
        // A table whose columns a block cannot declare (a view's, an
        // array): its rows go as before, for the rest of the run.
        aloneBlocks_ = false;
        return std::nullopt;
    }
    if (stmt->OutputCount() != 1) return std::nullopt;
    auto refuse = [&](const std::string& text, FailureKind kind) {
        refusalText = text;
        lastRefusal_ = kind;
        return 1;
    };
    try {
        std::vector<const TParam*> ptrs;
        for (const auto& p : in.params)
            ptrs.push_back(&p);
        stmt->Bind(ptrs, host.get());
        stmt->Execute(host.get(), false);
    } catch (const TextConversionError& e) {
        return refuse(e.what(), FailureKind::ValueRefused);
    } catch (const ConnectionLostError&) {
        throw;
    } catch (const DatabaseError& e) {
        // The statement failed whole and left nothing; its transaction goes on.
        return refuse(WithoutBlockLines(e.serverText()), Classify(e));
    }
    ++rowTxRows_;
    switch (stmt->OutputInteger(0).value_or(-1)) {
    case 1:
        return 0;
    case 0:
        return refuse("Record not found or changed by another user", FailureKind::RowGone);
    case 2:
        return refuse("Update affected more than 1 record.", FailureKind::Structural);
    default:
        throw TabwellError("the row's statement gave no result");
    }
}

} // namespace tabwell
