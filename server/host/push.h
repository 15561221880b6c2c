// The event push channel to the local front end.
#pragma once
void PushServerThread();
// 0 handed to the socket, -1 no client, -2 the send failed or did not fit.
int PushSend(const char *word);
