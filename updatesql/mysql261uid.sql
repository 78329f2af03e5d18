-- Every signed-in request finds the user's devices (the token check, the device list) by user;
-- the memberships have their key by user from the foreign key.
ALTER TABLE `dravo_device` ADD KEY `uid` (`uid`);
