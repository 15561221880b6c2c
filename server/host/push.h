// The event push channel to the local front end.
#pragma once
void PushServerThread();
// 0 handed to the socket, -1 no client, -2 the send failed (the client is
// then given up and a new front end may connect) or the word did not fit.
int PushSend(const char *word);
// True while a front end is connected to the push channel.
bool PushClientConnected();
