// The settings of the one SOAP runtime context, shared by the server and the
// request-loop fuzzer.
#pragma once
struct soap;
// UTF-8 text unchanged in all three mode words, the GET hook, the limits
// of the answer and the handler fault text.
void InitServiceContext(struct soap *soap);
