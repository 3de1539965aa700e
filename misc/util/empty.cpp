// Keeps each library non-empty while its areas are being written.
