#pragma once
// CoreError in tests: failure messages show its description, and errorOf gives the error a
// task throws.

#include <gtest/gtest.h>

#include <QCoroTask>

#include <ostream>

#include "PelmoraCore/core_error.h"
#include "support/qt_tasks.h"

namespace PelmoraCore {

inline void PrintTo(const CoreError& error, std::ostream* out) { *out << error.description().toStdString(); }

}  // namespace PelmoraCore

namespace PelmoraKit::testing {

// The CoreError the task throws; a test failure (and CoreError::Closed) when it throws none.
template <typename T>
PelmoraCore::CoreError errorOf(QCoro::Task<T> task) {
    try {
        blockOn(std::move(task));
    } catch (const PelmoraCore::CoreError& error) {
        return error;
    }
    ADD_FAILURE() << "the task threw no CoreError";
    return PelmoraCore::CoreError::Closed();
}

}  // namespace PelmoraKit::testing
