#pragma once

#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace varnolt {

// The multi-threaded asynchronous runtime: one io_context run by a few threads, kept alive
// by a work guard until the runtime is destroyed (which stops it and joins the threads).
// A failure that escapes a task is written to standard error and the thread runs on.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace varnolt
