// What the last fit kept of its rows, for the lookup of the same rows
// right after.
#pragma once

#include <limits>
#include <memory>
#include <utility>

#include "key_columns.hpp"

namespace kx::quanteth::tables {

// What the last fit kept of its rows for a lookup of the same rows right
// after (the appliers' fit then transform), one memo per Kept type: taken
// out by the next lookup whatever it asks, dropped with the table it was made
// for, and never kept for more than kMaxRows rows, so that a fitted object
// kept for serving does not hold four bytes per fitted row. Only a hint: the
// lookup checks each row against the table before taking it.
template <class Kept, Ssize kMaxRows = std::numeric_limits<Ssize>::max()>
class LastFit {
 public:
    static void keep(py::handle table, Ssize rows, Kept &&kept) {
        LastFit &f = now();
        f = LastFit{};
        if (rows > kMaxRows) return;
        static auto *forget = new py::cpp_function([](py::handle ref) {
            LastFit &was = now();
            if (was.table_.is(ref)) was = LastFit{};
        });
        f.table_ = py::weakref(table, *forget);
        f.rows_ = rows;
        f.kept_ = std::make_shared<const Kept>(std::move(kept));
    }
    // The kept rows when they are of this table and as many as n.
    static std::shared_ptr<const Kept> take(py::handle table, Ssize n) {
        LastFit f = std::exchange(now(), LastFit{});
        if (!f.table_ || !f.kept_ || f.rows_ != n || !f.table_().is(table)) return {};
        return f.kept_;
    }
    // Whether a memo is held now (for tests of the bound).
    static bool held() { return static_cast<bool>(now().kept_); }

 private:
    static LastFit &now() {
        static auto *kept = new LastFit;  // never destroyed: no Python calls at exit
        return *kept;
    }
    py::object table_;  // a weak reference to the series
    Ssize rows_ = 0;
    std::shared_ptr<const Kept> kept_;
};

}  // namespace kx::quanteth::tables
