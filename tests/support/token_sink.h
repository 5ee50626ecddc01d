// The reader sink of the tests that find the emulated token through the
// production monitor: it keeps every token the token factory makes of an
// inserted reader, to the end of the sink.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/monitor/reader_sink.h"
#include "token/itoken.h"

namespace harness {

class TokenSink : public qx::IReaderSink {
public:
    bool OnInsert(qx::qx_dev_t* dev, unsigned long*) override
    {
        std::lock_guard<std::mutex> g(lock);
        qx::IToken* token = dynamic_cast<qx::IToken*>(qx::TokenFactory::CreateToken(dev));
        if (token == nullptr) return false;
        tokens.emplace_back(token);
        return true;
    }
    void OnRemove(qx::qx_dev_t*) override {}
    void OnError() override {}

    std::mutex lock;
    std::vector<std::unique_ptr<qx::IToken>> tokens;
};

}  // namespace harness
