// The program each layer's check links: it calls nothing, so what the layer's
// own objects need must come from the layers below it or the link fails.
int main() { return 0; }
