// Bindings of the hashed group ids: the integer-key path, the path of the other
// printable key kinds (texts, floats, bools and the temporal kinds, read from their
// buffers), and the collision resolution of the key types joined in the interpreter.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/md5.hpp"
#include "kestrova/scratch.hpp"

namespace kestrova {
namespace {

// The width and signedness of an integer key array; TypeError for other dtypes.
void take_integer_type(KeyColumn& col, const py::array& v, const char* what) {
    dispatch_numeric(v.dtype(), [&col, what](auto value) {
        using T = decltype(value);
        if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value) {
            col.width = static_cast<int>(sizeof(T));
            col.is_signed = std::is_signed<T>::value;
        } else {
            throw py::type_error(std::string(what) + ": key values must be integers");
        }
    }, what);
}

// values: one integer array per key column; nulls: per column None or a
// bool/uint8 array (true = null). Returns (int32 ids per row, count of rows moved
// off a shared id).
// The key columns of `values` / `nulls` (see int_key_group_ids_py); `keep` holds the
// arrays alive while the columns point into them.
std::vector<KeyColumn> int_key_columns(const py::list& values, const py::list& nulls, std::vector<py::array>& keep,
                                          py::ssize_t& n_rows) {
    const size_t n_cols = values.size();
    if (n_cols == 0) throw py::value_error("integer key columns: values: at least one key column is needed");
    if (nulls.size() != n_cols) throw py::value_error("integer key columns: nulls: one entry per key column is needed");
    std::vector<KeyColumn> cols;
    for (size_t c = 0; c < n_cols; ++c) {
        py::array v = vector_arg(values[c], "integer key columns: values");
        KeyColumn col{v.data(), 0, false, nullptr};
        take_integer_type(col, v, "integer key columns: values");
        if (n_rows < 0) n_rows = v.shape(0);
        require_length(v, n_rows, "integer key columns: values");
        if (!nulls[c].is_none()) {
            col.nulls = optional_flags(nulls[c], "integer key columns: nulls", n_rows);
            keep.push_back(py::reinterpret_borrow<py::array>(nulls[c]));
        }
        cols.push_back(col);
        keep.push_back(v);
    }
    return cols;
}

// The per-row scratch of the hashed path of n rows.
struct IntKeyBlocks {
    explicit IntKeyBlocks(int64_t n)
        : hashes(std::max<int64_t>(n, 1) * 8), part_rows(std::max<int64_t>(n, 1) * 4), spare(std::max<int64_t>(n, 1) * 4) {}
    IntKeyScratch view() const { return {hashes.as<uint64_t>(), part_rows.as<uint32_t>(), spare.as<uint32_t>()}; }
    ScratchBuffer hashes, part_rows, spare;
};

// The integer key columns of one call; the per-row scratch of the hashed path, asked
// for only when the columns' ranges are too wide for a table of slots.
struct IntKeyCall {
    std::vector<py::array> keep;
    py::ssize_t n_rows = -1;
    std::vector<KeyColumn> cols;
    std::unique_ptr<IntKeyBlocks> blocks;

    IntKeyCall(const py::list& values, const py::list& nulls) : cols(int_key_columns(values, nulls, keep, n_rows)) {}
    IntKeyScratch scratch() {
        blocks = std::make_unique<IntKeyBlocks>(n_rows);
        return blocks->view();
    }
};

py::tuple int_key_group_ids_py(const py::list& values, const py::list& nulls) {
    IntKeyCall call(values, nulls);
    // The ids become a column of the frame: a large one goes into a recycled block.
    py::array_t<int32_t> ids = result_array<int32_t>(call.n_rows);
    int32_t* out = ids.mutable_data();
    int64_t moved = 0;
    bool done;
    {
        py::gil_scoped_release release;
        done = narrow_int_key_group_ids(call.cols, call.n_rows, out, moved);
    }
    if (!done) {
        const IntKeyScratch scratch = call.scratch();
        py::gil_scoped_release release;
        moved = int_key_group_ids(call.cols, call.n_rows, out, scratch);
    }
    return py::make_tuple(ids, moved);
}

// The code points that print as themselves inside a str's repr: the interpreter's own
// table, so that texts escape exactly as it escapes them.
int is_printable(uint32_t cp) { return _PyUnicode_IsPrintable(static_cast<Py_UCS4>(cp)); }

KeyKind key_kind(const std::string& kind) {
    static const std::pair<const char*, KeyKind> kKinds[] = {
        {"int", KeyKind::Int},           {"bool", KeyKind::Bool},         {"float", KeyKind::Float},
        {"text", KeyKind::Text},         {"date", KeyKind::Date},         {"datetime", KeyKind::Datetime},
        {"duration", KeyKind::Duration}, {"time", KeyKind::Time}};
    for (const auto& k : kKinds)
        if (kind == k.first) return k.second;
    throw py::value_error("key_group_ids: columns: unknown key kind '" + kind + "'");
}

// columns: one tuple (kind, values, nulls, extra) per key column, kind one of "int",
// "bool" (uint8 0/1), "float" (float64: one zero, one NaN), "date" (int32 days),
// "datetime" and "duration" (int64, extra the unit "ns", "us" or "ms"), "time" (int64
// ns) and "text" (values the int64 offsets, n_rows + 1 of them, extra the uint8
// bytes); nulls None or a bool/uint8 array. Returns (int32 ids per row, rows moved off
// a shared id), or None when a temporal value has no datetime object to print.
py::object key_group_ids_py(const py::list& columns) {
    const size_t n_cols = columns.size();
    if (n_cols == 0) throw py::value_error("key_group_ids: columns: at least one key column is needed");
    std::vector<py::array> keep;
    std::vector<KeyColumn> cols;
    std::vector<py::array_t<uint64_t>> images;
    py::ssize_t n_rows = -1;
    for (const py::handle item : columns) {
        const py::tuple desc = py::reinterpret_borrow<py::tuple>(item);
        if (!py::isinstance<py::tuple>(item) || desc.size() != 4)
            throw py::type_error(
                "key_group_ids: columns: each key column must be a tuple (kind, values, nulls, extra)");
        const KeyKind kind = key_kind(desc[0].cast<std::string>());
        py::array v = vector_arg(desc[1], "key_group_ids: values");
        keep.push_back(v);
        const py::ssize_t rows = kind == KeyKind::Text ? v.shape(0) - 1 : v.shape(0);
        if (n_rows < 0) n_rows = rows;
        if (rows != n_rows || rows < 0) throw py::value_error("key_group_ids: columns: key columns differ in length");
        KeyColumn col{v.data(), 8, true, nullptr};
        col.kind = kind;
        if (kind == KeyKind::Text) {
            require_dtype<int64_t>(v, "key_group_ids: text offsets");
            py::array chars = vector_arg(desc[3], "key_group_ids: text bytes");
            require_dtype<uint8_t>(chars, "key_group_ids: text bytes");
            keep.push_back(chars);
            col.offsets = static_cast<const int64_t*>(v.data());
            col.chars = static_cast<const char*>(chars.data());
            col.is_printable = is_printable;
            if (n_rows > 0 && (col.offsets[0] < 0 || col.offsets[n_rows] > chars.shape(0)))
                throw py::value_error("key_group_ids: text offsets: outside the bytes");
            images.emplace_back(n_rows);
            uint64_t* image = images.back().mutable_data();
            col.data = image;
            col.is_signed = false;
            py::gil_scoped_release release;
            col.max_len = text_key_images(col.offsets, col.chars, n_rows, image);
        } else if (kind == KeyKind::Float) {
            require_dtype<double>(v, "key_group_ids: float values");
        } else if (kind == KeyKind::Int) {
            take_integer_type(col, v, "key_group_ids: values");
        } else if (kind == KeyKind::Bool) {
            require_dtype<uint8_t>(v, "key_group_ids: bool values");
            col.width = 1;
            col.is_signed = false;
        } else if (kind == KeyKind::Date) {
            require_dtype<int32_t>(v, "key_group_ids: date values");
            col.width = 4;
        } else {
            require_dtype<int64_t>(v, "key_group_ids: temporal values");
            if (kind != KeyKind::Time) {
                const std::string unit = desc[3].cast<std::string>();
                if (unit == "ns") col.per_us = 1000;
                else if (unit == "ms") col.us_per = 1000;
                else if (unit != "us") throw py::value_error("key_group_ids: temporal unit '" + unit + "'");
            }
        }
        if (!desc[2].is_none()) {
            col.nulls = optional_flags(desc[2], "key_group_ids: nulls", n_rows);
            keep.push_back(py::reinterpret_borrow<py::array>(desc[2]));
        }
        cols.push_back(col);
    }
    bool printable = true;
    {
        py::gil_scoped_release release;
        for (const auto& col : cols)
            if (col.kind >= KeyKind::Date) printable = printable && temporal_values_printable(col, n_rows);
    }
    if (!printable) return py::none();
    py::array_t<int32_t> ids = result_array<int32_t>(n_rows);
    int32_t* out = ids.mutable_data();
    int64_t moved = 0;
    bool done;
    {
        py::gil_scoped_release release;
        done = narrow_int_key_group_ids(cols, n_rows, out, moved);
    }
    if (!done) {
        const IntKeyBlocks blocks(n_rows);
        py::gil_scoped_release release;
        moved = int_key_group_ids(cols, n_rows, out, blocks.view());
    }
    return py::make_tuple(ids, moved);
}

// ids: int32 ids of distinct key rows, changed in place; texts_of(positions) returns
// the tuple texts of the rows at those positions. Returns the count of rows moved.
int64_t resolve_id_collisions_py(const py::array& ids, const py::function& texts_of) {
    int32_t* data = typed_output<int32_t>(ids, "resolve_id_collisions: ids");
    const int64_t n = ids.shape(0);
    TextsOf texts = [&texts_of](const std::vector<int64_t>& positions) {
        py::gil_scoped_acquire acquire;
        py::array_t<int64_t> where(static_cast<py::ssize_t>(positions.size()));
        if (!positions.empty()) std::memcpy(where.mutable_data(), positions.data(), positions.size() * sizeof(int64_t));
        std::vector<std::string> out;
        for (const py::handle item : texts_of(where)) out.push_back(item.cast<std::string>());
        return out;
    };
    py::gil_scoped_release release;
    return resolve_id_collisions(data, n, texts);
}

// columns: one list of Python values per key column, all of one length (the distinct
// key rows). Returns the int32 id of each row: md5_prefix28 of the text that the
// interpreter prints for the row's tuple, "(" + the values' reprs joined by ", " + ")"
// ("(v,)" for one column). The reprs are taken under the interpreter lock, the digests
// computed without it.
py::array_t<int32_t> tuple_text_ids_py(const py::list& columns) {
    const size_t n_cols = columns.size();
    if (n_cols == 0) throw py::value_error("tuple_text_ids: columns: at least one key column is needed");
    std::vector<py::list> cols;
    py::ssize_t n_rows = -1;
    for (const py::handle c : columns) {
        if (!py::isinstance<py::list>(c)) throw py::type_error("tuple_text_ids: columns: each key column must be a list");
        cols.push_back(py::reinterpret_borrow<py::list>(c));
        if (n_rows < 0) n_rows = static_cast<py::ssize_t>(cols.back().size());
        if (static_cast<py::ssize_t>(cols.back().size()) != n_rows)
            throw py::value_error("tuple_text_ids: columns: key columns differ in length");
    }
    std::string texts;
    std::vector<uint64_t> offsets(static_cast<size_t>(n_rows) + 1, 0);
    for (py::ssize_t r = 0; r < n_rows; ++r) {
        texts.push_back('(');
        for (size_t c = 0; c < n_cols; ++c) {
            if (c > 0) texts.append(", ");
            PyObject* repr = PyObject_Repr(PyList_GET_ITEM(cols[c].ptr(), r));
            if (repr == nullptr) throw py::error_already_set();
            Py_ssize_t len = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(repr, &len);
            if (utf8 == nullptr) {
                Py_DECREF(repr);
                throw py::error_already_set();
            }
            texts.append(utf8, static_cast<size_t>(len));
            Py_DECREF(repr);
        }
        if (n_cols == 1) texts.push_back(',');
        texts.push_back(')');
        offsets[static_cast<size_t>(r) + 1] = texts.size();
    }
    py::array_t<int32_t> ids(n_rows);
    int32_t* out = ids.mutable_data();
    {
        py::gil_scoped_release release;
        md5_prefix28_texts(texts.data(), offsets.data(), n_rows, out);
    }
    return ids;
}

}  // namespace

void bind_md5(py::module_& m) {
    m.def("int_key_group_ids", &int_key_group_ids_py, py::arg("values"), py::arg("nulls"),
          "Group ids of integer key rows: (int32 ids per row, rows moved off a shared id).");
    m.def("key_group_ids", &key_group_ids_py, py::arg("columns"),
          "Group ids of key rows of any printable kinds, their tuple texts written from the columns' "
          "buffers: (int32 ids per row, rows moved off a shared id), or None when a temporal value "
          "has no datetime object.");
    m.def("tuple_text_ids", &tuple_text_ids_py, py::arg("columns"),
          "int32 ids of key rows given as one list of values per column: the first 7 hex "
          "digits of the MD5 of each row's tuple text.");
    m.def("resolve_id_collisions", &resolve_id_collisions_py, py::arg("ids"), py::arg("texts_of"),
          "Gives each distinct key row sharing an id the next free id; returns how many moved.");
    m.def(
        "md5_prefix28",
        [](const py::bytes& data) {
            const std::string s = data;
            return md5_prefix28(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        },
        py::arg("data"), "First 7 hex digits of the MD5 digest of data, as a number.");
    m.def(
        "_md5_prefix28_lanes",
        [](const std::vector<std::string>& texts, int lanes) -> py::object {
            std::vector<uint32_t> blocks(16 * texts.size()), out(texts.size());
            for (std::size_t i = 0; i < texts.size(); ++i)
                if (!pad_one_block(reinterpret_cast<const unsigned char*>(texts[i].data()), texts[i].size(),
                                   blocks.data() + 16 * i))
                    throw py::value_error("_md5_prefix28_lanes: texts: a text longer than one block");
            if (!md5_prefix28_blocks_lanes(blocks.data(), texts.size(), out.data(), lanes)) return py::none();
            return py::cast(out);
        },
        py::arg("texts"), py::arg("lanes"),
        "md5_prefix28 of each one-block text computed `lanes` (4, 8 or 16) at a time; None when this "
        "processor lacks that width.");
}

}  // namespace kestrova
