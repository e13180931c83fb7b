/*
 * log_capture.h - collects the texts of the WARNING and worse lines that a
 * piece of code logs, through the log service's own capture.
 */
#ifndef QUZ_TEST_LOG_CAPTURE_H
#define QUZ_TEST_LOG_CAPTURE_H

#include <functional>
#include <string>
#include <vector>

namespace quztest {

/* Runs fn with the log service writing into logdir and returns the
 * captured texts (level WARNING and worse, without time stamp). */
std::vector<std::string> captured(const std::string &logdir, const std::function<void()> &fn);

/* The same with a temporary log directory that is removed afterwards. */
std::vector<std::string> captured(const std::function<void()> &fn);

/* The text of every file below logdir, one after the other. */
std::string logs_in(const std::string &logdir);

} // namespace quztest

#endif
