-- Journal rows are signed by the server that wrote them, so that servers sharing one database
-- each finish only their own interrupted steps.
ALTER TABLE "dravo_journal" ADD COLUMN "server" text(64) NOT NULL DEFAULT '';
