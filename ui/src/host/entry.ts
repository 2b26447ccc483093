// The entry of "/bridge.js" (see bridge.ts).
import { install } from "./bridge";

install(window);
