/*
 * Declares the request handlers of the assistant in one place for whoever registers the routes.
 * Those defined in agents.cpp and assistants.cpp check the permission themselves through
 * AssistantUser(), then answer through the context or throw HttpError.
 */
#pragma once

namespace dravo::router {
// A forward declaration is enough for references and keeps the router's headers out of includers.
class Context;
}

// The assistant's routes: streamed answers and titles, assistants, topics and messages, agents
// (under /api/llm, the rule "canchatgpt"), and the administrators' provider, model and setting
// operations (under /api/llmset).
namespace dravo::controller::llmapi {

void GetLLmResponse(router::Context& c);
void LLmGenerateTitle(router::Context& c);

void GetDefModel(router::Context& c);
// Not a pure read: a user without assistants gets a first one inserted.
void GetLLmAssistantList(router::Context& c);
void GetLLmModelsList(router::Context& c);
// May insert too, when the assistant has no topic yet.
void GetLLmAssistantTopics(router::Context& c);
void GetLLmTopicInfo(router::Context& c);
void ChangeLLmMsgModel(router::Context& c);
void GetLLmMessageList(router::Context& c);
void AddNewLLmAssistant(router::Context& c);
void NewLLmTopic(router::Context& c);
void DelLLmAssistant(router::Context& c);
void DelLLmTopic(router::Context& c);
void DelLLmMessage(router::Context& c);
void ClearLLmTopicMessage(router::Context& c);
void SaveLLmAssistant(router::Context& c);
void ChangeLLmTopicTitle(router::Context& c);

void GetLLmAgentGroupList(router::Context& c);
// Spelled this way in the definition as well; both must change together.
void GetLLmAgetnList(router::Context& c);
void AddLLmAgent(router::Context& c);
void SaveLLmAgent(router::Context& c);
void AddLLmAgentByAssistant(router::Context& c);
void DelLLmAgent(router::Context& c);

void GetLLmProviderList(router::Context& c);
void SaveLLmProviders(router::Context& c);
void DeleteLLmProvider(router::Context& c);
void GetLLmSetModelList(router::Context& c);
void GetLLmModelsV2(router::Context& c);
void AddLLmSetProviderModel(router::Context& c);
void UpdateLLmSetProviderModel(router::Context& c);
void DelLLmSetProviderModel(router::Context& c);
void GetLLmSetDetail(router::Context& c);
void ChangeLLmSet(router::Context& c);

}  // namespace dravo::controller::llmapi
