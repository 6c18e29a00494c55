vantrel_module(fastclaw_adapter DEPS ownership config common LIBS SQLite::SQLite3)
