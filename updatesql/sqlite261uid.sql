-- Every signed-in request finds the user's devices (the token check, the device list) and the
-- user's memberships (the rights) by user.
CREATE INDEX IF NOT EXISTS "device_uid" ON "dravo_device" ("uid" ASC);
CREATE INDEX IF NOT EXISTS "auth_user_uid" ON "dravo_auth_user" ("uid" ASC);
