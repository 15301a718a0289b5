#include "session/agent/agent_supervisor.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnolt {

namespace asio = boost::asio;

namespace {

constexpr auto kRetryWait = std::chrono::seconds(2);

void emit_status(AppHandle& app, const std::string& text) { emit_quietly(app, "agent://status", text); }

}  // namespace

asio::awaitable<void> agent_loop(std::shared_ptr<AppHandle> app, std::string ws_base, AgentCells cells,
                                 AgentLayers layers) {
  while (!cells.relay_links->ending()) {
    Result<void> outcome;
    try {
      // Built outside the co_await expression: GCC 12 may destroy its temporaries twice.
      auto connection = run_agent_connection(app, ws_base, cells, layers);
      outcome = co_await std::move(connection);
    } catch (const std::exception& e) {
      outcome = Error{e.what()};
    }
    if (cells.relay_links->ending()) co_return;  // the program ends: nothing to report
    if (!outcome.ok()) {
      const std::string chain = outcome.error().text();
      const std::string line = "agent: " + chain + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      emit_status(*app, "Falha ao registrar: " + chain);
    } else {
      emit_status(*app, "Conexão encerrada. Reconectando...");
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, kRetryWait);
    co_await wait.async_wait(asio::use_awaitable);  // throws only when the task is cancelled
  }
}

}  // namespace varnolt
