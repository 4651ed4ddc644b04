/*
 * One cycle of the read thread, which its base runs again and again. It raises queued work, polls
 * the socket only when reading is on, and ends the thread after reporting any exception.
 */
#include "transport/vynTCP_Client.h"

namespace vyn {

void TvynTCPReadThread::Run() {
    try {
        FExecuted = true;
        if (!Terminated() && OnReadThread) OnReadThread();
        if (!ReadSocket) {
            // With reading off, the short sleep stops the loop from spinning.
            SleepUnlessTerminated(std::chrono::milliseconds(1));
            return;
        }
        // Waits up to 10 ms only when nothing is buffered already.
        if (!Terminated() && FSocket->InputBufferSize() == 0) FSocket->CheckForDataOnSource(10);
        if (!Terminated() && FSocket->InputBufferSize() > 0 && OnReadMessage)
            RunEvent(neNoSync, OnReadMessage);
        if (Terminated()) return;
        FSocket->CheckForDisconnect();
    } catch (...) {
        Terminate();
        if (OnReadException) OnReadException(std::current_exception());
    }
}

}  // namespace vyn
