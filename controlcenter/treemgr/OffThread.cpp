// RunOffGuiThread: a worker thread and a local event loop that ends when it is done.
#include "controlcenter/treemgr/OffThread.h"

#include <QEventLoop>

#include <thread>

namespace cc {

std::int32_t RunOffGuiThread(const std::function<std::int32_t()>& call) {
    QEventLoop loop;
    std::int32_t result = 0;
    std::thread worker([&] {
        result = call();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    return result;
}

}  // namespace cc
