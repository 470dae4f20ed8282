#include "engine/start.h"

#include "engine/engine.h"
#include "base/thread.h"

namespace pelmo_core::engine {

Result<EngineHandle> start(EngineConfig config, EventSender events) {
  auto engine = Engine::create(std::move(config), std::move(events), system_parts());
  if (!engine) return fail(engine.error());
  EngineHandle handle = (*engine)->handle();
  std::shared_ptr<Engine> running(std::move(*engine));
  // The engine is released on its own thread once the loop has ended.
  auto thread = spawn_named("pelmo-engine", [running = std::move(running)]() mutable {
    running->run();
    running.reset();
  });
  if (!thread) return fail(thread.error());
  // Nothing waits for the engine thread: it ends after a Stop command.
  thread->detach();
  return handle;
}

}  // namespace pelmo_core::engine
