// The event push channel to the local front end.
#pragma once
// Opens the channel's listening socket once (main, before the thread
// starts, so that the server is ready only when both its ports listen);
// false when it cannot, and the thread then keeps trying every 5 s.
bool PushListenerOpen();
// Serves one front end at a time; owns the listening socket from its start.
// Ends, closing the listening socket, within 200 ms of PushStop.
void PushServerThread();
void PushStop();
// 0 handed to the socket, -1 no client, -2 the send failed (the client is
// then given up and a new front end may connect) or the word did not fit.
int PushSend(const char *word);
// True while a front end is connected to the push channel.
bool PushClientConnected();
